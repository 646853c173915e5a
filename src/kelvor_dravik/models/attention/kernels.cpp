#include "kernels.h"

#include <ATen/Parallel.h>
#include <torch/csrc/autograd/custom_function.h>
#include <torch/csrc/jit/frontend/tracer.h>
#include <torch/nn/init.h>

#include "deform_sampling.h"
#include "kd/autocast.h"
#include "kd/plain_grads.h"
#include "kd/sdpa.h"

namespace kd {
namespace attention {
namespace {

// The locations, the weights' softmax, the sampling and the weighted sum of
// every level at once on float32 CPU tensors, with a backward of its own: one
// pass over the queries instead of a grid_sample per level, its products with
// the weights and their sums, and without the head-major copies of the value,
// the grid and the weights or the broadcast location arithmetic.  A second
// derivative goes through the grid_sample form.
// What the autograd function reads besides its tensor arguments (no gradient
// flows to these): the padded memory rows (B, S) dense boolean or undefined,
// the per-level [w, h] table (L, 2) and the locations and weights already
// computed (deform_locations) for the choice of the fused path.  The mask and
// the table may be the caller's own tensors: they are saved as the composed
// form's ops save them, so that writing into them before the backward pass
// fails as it does there instead of changing the gradients.
struct SamplingExtras {
  at::Tensor pad, wh, loc, weights;
};

struct FusedSampling : public torch::autograd::Function<FusedSampling> {
  // value (B, S, H, hd), off (B, Nq, H, L, P, 2), logits (B, Nq, H, L·P), ref
  // (B, Nq, 2) or per level (B, Nq, L, 2), all float32.  The padded memory
  // rows read as zero (the value itself is not masked).
  static torch::autograd::variable_list forward(torch::autograd::AutogradContext* ctx, const at::Tensor& value,
                                                const at::Tensor& off, const at::Tensor& logits, const at::Tensor& ref,
                                                SamplingDims d, const SamplingExtras& x) {
    // the kernel's OpenMP loop runs on this thread's torch thread count
    at::internal::lazy_init_num_threads();
    const at::Tensor v = value.contiguous();
    at::Tensor out = at::empty({d.B, d.Nq, d.H, d.hd}, v.options());
    d.pad = x.pad.defined() ? x.pad.data_ptr<bool>() : nullptr;
    deform_sampling_forward(d, v.data_ptr<float>(), x.loc.data_ptr<float>(), x.weights.data_ptr<float>(),
                            out.data_ptr<float>());
    ctx->save_for_backward({value, off, logits, ref, x.pad, x.wh});
    ctx->saved_data["loc"] = x.loc;
    ctx->saved_data["weights"] = x.weights;
    ctx->saved_data["dims"] = std::vector<int64_t>{d.B, d.S, d.H, d.hd, d.Nq, d.L, d.P};
    std::vector<int64_t> levels;
    for (int64_t l = 0; l < d.L; ++l) levels.insert(levels.end(), {d.h[l], d.w[l], d.start[l]});
    ctx->saved_data["levels"] = levels;
    return {out};
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    const std::vector<int64_t> dims = ctx->saved_data["dims"].toIntVector();
    const std::vector<int64_t> levels = ctx->saved_data["levels"].toIntVector();
    SamplingDims d{dims[0], dims[1], dims[2], dims[3], dims[4], dims[5], dims[6], {}, {}, {}};
    for (int64_t l = 0; l < d.L; ++l) {
      d.h.push_back(levels[3 * l]);
      d.w.push_back(levels[3 * l + 1]);
      d.start.push_back(levels[3 * l + 2]);
    }
    const at::Tensor pad = saved[4], wh = saved[5];
    torch::autograd::variable_list none(6);
    if (!grads[0].defined()) return none;
    // A graph of the backward asked for, or a gradient without memory of its
    // own (batched gradients): the grid_sample form.
    if (at::GradMode::is_enabled() || !grads[0].has_storage()) return differentiable_backward(saved, d, pad, wh, grads[0]);
    at::internal::lazy_init_num_threads();
    const at::Tensor v = saved[0].contiguous(), ref = saved[3];
    const at::Tensor loc = ctx->saved_data["loc"].toTensor(), w = ctx->saved_data["weights"].toTensor();
    const at::Tensor go = grads[0].to(at::kFloat).contiguous();
    at::Tensor gv = at::empty_like(v), goff = at::empty(saved[1].sizes(), v.options()),
               glogits = at::empty(saved[2].sizes(), v.options());
    at::Tensor gref = ctx->needs_input_grad(3) ? at::empty(ref.sizes(), v.options()) : at::Tensor();
    at::Tensor gloc = at::empty_like(loc), gw = at::empty_like(w);  // scratch, head-major as loc and w
    d.pad = pad.defined() ? pad.data_ptr<bool>() : nullptr;
    deform_sampling_backward(d, v.data_ptr<float>(), loc.data_ptr<float>(), w.data_ptr<float>(), go.data_ptr<float>(),
                             wh.data_ptr<float>(), ref.dim() != 3, gv.data_ptr<float>(), gloc.data_ptr<float>(),
                             gw.data_ptr<float>(), goff.data_ptr<float>(), glogits.data_ptr<float>(),
                             gref.defined() ? gref.data_ptr<float>() : nullptr);
    return {gv, goff, glogits, gref, at::Tensor(), at::Tensor()};
  }

  static torch::autograd::variable_list differentiable_backward(const torch::autograd::variable_list& saved,
                                                                const SamplingDims& d, const at::Tensor& pad,
                                                                const at::Tensor& wh, const at::Tensor& go);
};

}  // namespace

// The grid_sample form of the sampling: value (B, S, D) float, loc
// (B, Nq, H, L, P, 2), wts (B, Nq, H, L, P) -> (B, Nq, D).
static at::Tensor grid_sampling(const at::Tensor& v, const at::Tensor& loc, const at::Tensor& wts,
                                const LevelShapes& shapes, const DeformDims& d) {
  const int64_t B = d.B, Nq = d.Nq, H = d.H, L = d.L, P = d.P, hd = d.head_dim;
  // Canvas fractions -> grid_sample coordinates (corners not aligned).
  at::Tensor grid = loc.mul(2).sub_(1);
  // (B, Nq, H, L, P, 2) -> (B, H, L, Nq, P, 2): each level a (B·H, Nq, P, 2) slab.
  grid = grid.permute({0, 2, 3, 1, 4, 5}).contiguous();
  // (B, Nq, H, L, P) -> (B, H, L, Nq, P)
  at::Tensor w = wts.permute({0, 2, 3, 1, 4}).contiguous();

  // Heads folded into the batch: (B, S, H, hd) -> (B·H, hd, S), one copy for
  // all levels; each level is then a view of its stretch of S.
  const int64_t S = v.size(1);
  at::Tensor vt = v.view({B, S, H, hd}).permute({0, 2, 3, 1}).reshape({B * H, hd, S});
  std::vector<int64_t> sizes;
  sizes.reserve(shapes.size());
  for (const auto& s : shapes) sizes.push_back(s[0] * s[1]);
  std::vector<at::Tensor> pieces = vt.split_with_sizes(sizes, -1);

  at::Tensor out;
  for (int64_t l = 0; l < L; ++l) {
    const int64_t h = shapes[l][0], wl = shapes[l][1];
    at::Tensor vl = pieces[l].view({B * H, hd, h, wl});
    at::Tensor gl = grid.select(2, l).view({B * H, Nq, P, 2});
    // bilinear, zero padding, corners not aligned
    at::Tensor sample = at::grid_sampler(vl, gl, 0, 0, false);  // (B·H, hd, Nq, P)
    at::Tensor wl_t = w.select(2, l).view({B * H, 1, Nq, P});
    at::Tensor part = (sample * wl_t).sum(-1);  // (B·H, hd, Nq)
    out = out.defined() ? out.add_(part) : part;
  }
  // (B·H, hd, Nq) -> (B, D, Nq) -> (B, Nq, D)
  return out.view({B, H * hd, Nq}).transpose(1, 2);
}

// Sample locations (B, Nq, H, L, P, 2) and weights (B, Nq, H, L, P) from the
// offsets (B, Nq, H, L, P, 2), the logits (B, Nq, H, L·P), float32 reference
// points (B, Nq, 2) or (B, Nq, L, 2) and the [w, h] table (L, 2), in ATen ops.
static std::pair<at::Tensor, at::Tensor> locations_and_weights(const at::Tensor& off, const at::Tensor& logits,
                                                               const at::Tensor& ref, const at::Tensor& wh,
                                                               const DeformDims& d) {
  const int64_t B = d.B, Nq = d.Nq, H = d.H, L = d.L, P = d.P;
  at::Tensor w = at::softmax(logits, -1).view({B, Nq, H, L, P});
  at::Tensor r = ref.dim() == 3 ? ref.view({B, Nq, 1, 1, 1, 2}) : ref.view({B, Nq, 1, L, 1, 2});
  return {r + off / wh.view({1, 1, 1, L, 1, 2}), w};
}

torch::autograd::variable_list FusedSampling::differentiable_backward(const torch::autograd::variable_list& saved,
                                                                      const SamplingDims& d, const at::Tensor& pad,
                                                                      const at::Tensor& wh, const at::Tensor& go) {
  return kd::plain_op_grads(saved, 4, 6, go, [&] {
    LevelShapes shapes;
    for (int64_t l = 0; l < d.L; ++l) shapes.push_back({d.h[l], d.w[l]});
    const DeformDims dd{d.B, d.Nq, d.H, d.L, d.P, d.hd};
    at::Tensor v = saved[0].view({d.B, d.S, d.H * d.hd});
    if (pad.defined()) v = v.masked_fill(pad.unsqueeze(-1), 0.0);
    const auto lw = locations_and_weights(saved[1], saved[2], saved[3], wh, dd);
    return grid_sampling(v, lw.first, lw.second, shapes, dd).view({d.B, d.Nq, d.H, d.hd});
  });
}

at::Tensor deform_sample(const at::Tensor& v_in, const at::Tensor& offsets, const at::Tensor& weights,
                         const at::Tensor& reference_points, const at::Tensor& level_wh,
                         const LevelShapes& shapes, const c10::optional<at::Tensor>& key_padding_mask,
                         const DeformDims& d, c10::DeviceType device) {
  const int64_t B = d.B, Nq = d.Nq, H = d.H, L = d.L, P = d.P, hd = d.head_dim;
  const bool padded = key_padding_mask && key_padding_mask->defined();
  at::Tensor off = offsets.view({B, Nq, H, L, P, 2});
  at::Tensor logits = weights.view({B, Nq, H, L * P});

  AutocastOff island(device);
  off = off.to(at::kFloat);
  logits = logits.to(at::kFloat);
  const at::Tensor ref = reference_points.to(at::kFloat);
  const at::Tensor wh = level_wh.to(at::kFloat);
  const int64_t S = v_in.size(1);
  // float32 CPU callers (under mixed precision the grid_sample form keeps the
  // rounding of the reduced-precision results as it was); a [w, h] table that
  // wants a gradient or is not (L, 2) takes the composed form too
  const bool fused = device == c10::DeviceType::CPU && v_in.scalar_type() == at::kFloat &&
                     offsets.scalar_type() == at::kFloat && weights.scalar_type() == at::kFloat &&
                     fused_cpu_float(v_in) && fused_cpu_float(off) && fused_cpu_float(logits) &&
                     fused_cpu_float(ref) && fused_cpu_float(wh) && !wh.requires_grad() && wh.numel() == 2 * L &&
                     ref.numel() == (ref.dim() == 3 ? B * Nq * 2 : B * Nq * L * 2) &&
                     !torch::jit::tracer::isTracing() &&
                     (!padded || (key_padding_mask->scalar_type() == at::kBool && key_padding_mask->device().is_cpu() &&
                                  key_padding_mask->has_storage() &&
                                  key_padding_mask->sizes() == at::IntArrayRef{B, S}));
  SamplingDims sd{B, S, H, hd, Nq, L, P, {}, {}, {}};
  int64_t start = 0;
  for (const auto& s : shapes) {
    sd.h.push_back(s[0]);
    sd.w.push_back(s[1]);
    sd.start.push_back(start);
    start = s[0] * s[1] <= S - start ? start + s[0] * s[1] : S + 1;
  }
  // No levels, or levels that do not tile the memory exactly, get the
  // grid_sample form's error, and non-finite locations or weights its NaN
  // results (a weight times a sample outside the level is NaN there too).
  if (fused && L > 0 && start == S) {
    // the reference points and the table as the composed form views them (same errors)
    (void)(ref.dim() == 3 ? ref.view({B, Nq, 1, 1, 1, 2}) : ref.view({B, Nq, 1, L, 1, 2}));
    (void)wh.view({1, 1, 1, L, 1, 2});
    at::internal::lazy_init_num_threads();
    SamplingExtras x;
    x.wh = wh.contiguous();
    x.loc = at::empty({B, H, L, Nq, P, 2}, off.options());  // head-major, as the kernel reads them
    x.weights = at::empty({B, H, L, Nq, P}, off.options());
    const at::Tensor oc = off.contiguous(), lc = logits.contiguous(), rc = ref.contiguous();
    if (deform_locations(sd, oc.data_ptr<float>(), lc.data_ptr<float>(), RefPoints{rc.data_ptr<float>(), ref.dim() != 3},
                         x.wh.data_ptr<float>(), x.loc.data_ptr<float>(), x.weights.data_ptr<float>())) {
      // (B, S, D) is (B, S, H, hd); the result (B, Nq, H, hd) is (B, Nq, D)
      // padded rows are skipped by the kernel instead of masked in a copy of the value
      x.pad = padded ? key_padding_mask->contiguous() : at::Tensor();
      // the autograd function keeps its reference points for a second
      // derivative; the caller's own tensor may be written in place before the
      // backward pass (the composed form keeps nothing of it), so a copy
      const at::Tensor ref_in = ref.is_same(reference_points) ? ref.clone() : ref;
      return FusedSampling::apply(v_in.view({B, S, H, hd}), off, logits, ref_in, sd, x)[0].view({B, Nq, H * hd});
    }
  }
  at::Tensor v = padded ? v_in.masked_fill(key_padding_mask->unsqueeze(-1), 0.0) : v_in;
  const auto lw = locations_and_weights(off, logits, ref, wh, d);
  return grid_sampling(v.to(at::kFloat), lw.first, lw.second, shapes, d);
}

// libtorch's own initialiser (the one torch.nn.init.xavier_uniform_ mirrors:
// same fans, bound and draws), compiled in libtorch rather than inlined here.
void xavier_uniform(const at::Tensor& w) { torch::nn::init::xavier_uniform_(w); }

void xavier_zero(const at::Tensor& w, const at::Tensor& b) {
  xavier_uniform(w);
  at::NoGradGuard no_grad;
  if (b.defined()) b.zero_();
}

void reset_deform(const at::Tensor& so_w, const at::Tensor& so_b, const at::Tensor& aw_w,
                  const at::Tensor& aw_b, const at::Tensor& vp_w, const at::Tensor& vp_b,
                  const at::Tensor& op_w, const at::Tensor& op_b, int64_t H, int64_t L, int64_t P) {
  at::NoGradGuard no_grad;
  so_w.zero_();
  at::Tensor thetas = at::arange(H, at::TensorOptions().dtype(at::kFloat)) * (2.0 * M_PI / static_cast<double>(H));
  at::Tensor grid = at::stack({thetas.cos(), thetas.sin()}, -1);
  // Onto the square of half-width 1: the larger component becomes +-1.
  grid = grid / std::get<0>(grid.abs().max(-1, /*keepdim=*/true));
  grid = grid.view({H, 1, 1, 2}).repeat({1, L, P, 1});
  for (int64_t p = 0; p < P; ++p) grid.select(2, p).mul_(p + 1);
  so_b.copy_(grid.view({-1}));
  aw_w.zero_();
  aw_b.zero_();
  xavier_zero(vp_w, vp_b);
  xavier_zero(op_w, op_b);
}

c10::optional<at::Tensor> keep_mask(const c10::optional<at::Tensor>& blocked,
                                    const c10::optional<at::Tensor>& key_padding_mask) {
  c10::optional<at::Tensor> keep;
  if (blocked && blocked->defined()) {
    at::Tensor k = blocked->logical_not();
    if (k.dim() == 2)
      k = k.view({1, 1, k.size(0), k.size(1)});
    else if (k.dim() == 3)
      k = k.unsqueeze(1);
    keep = k;
  }
  if (key_padding_mask && key_padding_mask->defined()) {
    const at::Tensor& kpm = *key_padding_mask;
    at::Tensor kp = kpm.logical_not().view({kpm.size(0), 1, 1, kpm.size(1)});
    keep = keep ? at::logical_and(*keep, kp) : kp;
  }
  return keep;
}

at::Tensor split_heads(const at::Tensor& t, int64_t H, int64_t head_dim) {
  return t.view({t.size(0), t.size(1), H, head_dim}).transpose(1, 2);
}

at::Tensor dense_attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                        const c10::optional<at::Tensor>& keep, int64_t H, int64_t head_dim,
                        int64_t d_model, double dropout_p) {
  const int64_t B = q.size(0), Nq = q.size(1);
  at::Tensor out = kd::sdpa(split_heads(q, H, head_dim), split_heads(k, H, head_dim),
                            split_heads(v, H, head_dim), keep, dropout_p);
  return out.transpose(1, 2).reshape({B, Nq, d_model});
}

}  // namespace attention
}  // namespace kd
