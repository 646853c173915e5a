#include "kd/sdpa.h"

#include <ATen/Parallel.h>
#include <ATen/autocast_mode.h>
#include <torch/csrc/autograd/custom_function.h>
#include <torch/csrc/jit/frontend/tracer.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "kd/block_attn.h"
#include "kd/linear.h"
#include "kd/plain_grads.h"
#include "kd/slice_gemm.h"

namespace kd {
namespace {

// The most negative finite value of `t`'s type.  Blocked scores are set to it
// rather than to -inf: exp() of it is exactly 0 beside any finite score, and a
// row with nothing left stays finite (uniform), so it can be zeroed afterwards
// without NaN reaching the gradients.
at::Scalar lowest_of(at::ScalarType t) {
  at::Scalar out;
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, t, "kd_sdpa_lowest",
                                  [&] { out = std::numeric_limits<scalar_t>::lowest(); });
  return out;
}

bool broadcasts_into(at::IntArrayRef target, at::IntArrayRef mask) {
  if (mask.size() > target.size()) return false;
  const size_t off = target.size() - mask.size();
  for (size_t i = 0; i < mask.size(); ++i)
    if (mask[i] != 1 && mask[i] != target[off + i]) return false;
  return true;
}

// The mask in the form the score step needs: `blocked` for a boolean mask,
// `bias` for an additive one, and `dead` (..., Nq, 1) where a query has no key
// left (undefined when, on the CPU, no such row exists).
struct MaskParts {
  at::Tensor blocked, bias, dead;
};

MaskParts mask_parts(const c10::optional<at::Tensor>& mask, at::ScalarType score_type) {
  MaskParts mp;
  if (!mask || !mask->defined()) return mp;
  const at::Tensor& m = *mask;
  if (m.scalar_type() == at::kBool) {
    mp.blocked = m.logical_not();
    mp.dead = mp.blocked.all(-1, /*keepdim=*/true);
  } else {
    mp.bias = m.to(score_type);
    mp.dead = mp.bias.isneginf().all(-1, /*keepdim=*/true);
  }
  // On the CPU the check is cheap and spares passes over the scores and the
  // output; on devices it would cost a synchronisation, so the fills run.
  if (mp.dead.device().is_cpu() && !mp.dead.any().item<bool>()) mp.dead = at::Tensor();
  return mp;
}

// Applies the mask to `scores` (modified in place when it fits) and returns it.
// The products keep only their inputs for the backward pass, so their result
// may be overwritten; but not a view of it under autograd, whose in-place
// bookkeeping would cost two copies of the scores in the backward pass.
at::Tensor masked_scores(at::Tensor scores, const MaskParts& mp) {
  const bool inplace_ok = !(scores.is_view() && scores.requires_grad());
  if (mp.blocked.defined()) {
    if (inplace_ok && broadcasts_into(scores.sizes(), mp.blocked.sizes()))
      scores.masked_fill_(mp.blocked, lowest_of(scores.scalar_type()));
    else
      scores = scores.masked_fill(mp.blocked, lowest_of(scores.scalar_type()));
  } else if (mp.bias.defined()) {
    if (inplace_ok && broadcasts_into(scores.sizes(), mp.bias.sizes()))
      scores.add_(mp.bias);
    else
      scores = scores + mp.bias;
    // rows with every key at -inf: keep their softmax finite, zeroed later
    if (mp.dead.defined()) scores.masked_fill_(mp.dead, 0);
  }
  return scores;
}

at::Tensor attend_one(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const MaskParts& mp,
                      double dropout_p, bool onednn) {
  at::Tensor scores = onednn ? kd::linear(q, k) : at::matmul(q, k.transpose(-2, -1));
  at::Tensor attn = at::softmax(masked_scores(scores, mp), -1);
  if (dropout_p > 0.0) attn = at::dropout(attn, dropout_p, /*train=*/true);
  at::Tensor out = onednn ? kd::linear(attn, v.transpose(-2, -1)) : at::matmul(attn, v);
  if (mp.dead.defined()) out = out.masked_fill(mp.dead, 0);
  return out;
}

// ---------------------------------------------------------------- fused path
//
// float32 CPU attention over (B, H) slices without dropout: each of a slice's
// two products (four backward) is one single-threaded BLAS call, the slices
// spread over the threads, and the softmax (and its backward) is one
// vectorised pass over all scores.  Compared with products
// through the dispatcher this spares the per-slice tensors, the stacking of
// their results and the masked fills of broadcast views, and with a batched
// product it spares that product's poor threading at this size.

bool fits_int(int64_t v) { return v >= 0 && v <= std::numeric_limits<int>::max(); }

// The distance of the rows of a 4-D tensor's (b, h) slices as the BLAS takes
// it.  The stride of a single row means nothing (torch calls a tensor
// contiguous whatever it holds there, and contiguous() keeps it), so such a
// slice gets its row length.
int64_t row_distance(const at::Tensor& t) { return t.size(2) == 1 ? t.size(3) : t.stride(2); }

// A (b, h) slice's matrix of a 4-D tensor whose last dimension is dense.
SliceMats mat_of(const at::Tensor& t) { return {t.data_ptr<float>(), t.stride(0), t.stride(1), row_distance(t)}; }

// A fresh (B, H, R, C) tensor laid out as (B, R, H, C): the layout in which
// the callers merge the heads again (and the inputs come split).
at::Tensor heads_inner(int64_t B, int64_t H, int64_t R, int64_t C) {
  return at::empty({B, R, H, C}, at::TensorOptions().dtype(at::kFloat)).transpose(1, 2);
}

// `t` with dense rows whose distance the BLAS can take, copied if need be.
at::Tensor dense_last(const at::Tensor& t) {
  const int64_t ld = row_distance(t);
  const bool ok = (t.stride(3) == 1 || t.size(3) == 1) && ld >= t.size(3) && fits_int(ld);
  return ok ? t : t.contiguous();
}

bool fused_ok(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const MaskParts& mp, double dropout_p) {
  for (const at::Tensor* t : {&q, &k, &v})
    if (t->dim() != 4 || !fused_cpu_float(*t)) return false;
  if (dropout_p > 0.0 || mp.bias.defined()) return false;
  if (at::autocast::is_cpu_enabled() || torch::jit::tracer::isTracing()) return false;
  const int64_t B = q.size(0), H = q.size(1), Nq = q.size(2), E = q.size(3), S = k.size(2), Ev = v.size(3);
  if (k.size(0) != B || v.size(0) != B || k.size(1) != H || v.size(1) != H || k.size(3) != E || v.size(2) != S)
    return false;
  if (B == 0 || H == 0 || Nq == 0 || E == 0 || S == 0 || Ev == 0) return false;
  for (int64_t d : {Nq, S, E, Ev, H * E, H * Ev}) if (!fits_int(d)) return false;
  if (mp.blocked.defined() && !broadcasts_into({B, H, Nq, S}, mp.blocked.sizes())) return false;
  if (mp.dead.defined() && !broadcasts_into({B, H, Nq, 1}, mp.dead.sizes())) return false;
  return true;
}

// Zero the rows of `x` (B, H, R, C) whose query has no key left.
at::Tensor zero_dead(const at::Tensor& x, const at::Tensor& dead) {
  return dead.defined() ? x.masked_fill(dead, 0) : x;
}

struct FusedAttention : public torch::autograd::Function<FusedAttention> {
  static torch::autograd::variable_list forward(torch::autograd::AutogradContext* ctx, const at::Tensor& q_in,
                                                const at::Tensor& k_in, const at::Tensor& v_in,
                                                const MaskParts& mp, double scale) {
    const at::Tensor& blocked = mp.blocked;
    const at::Tensor& dead = mp.dead;
    // the kernels' OpenMP loops run on this thread's torch thread count
    at::internal::lazy_init_num_threads();
    const at::Tensor q = dense_last(q_in), k = dense_last(k_in), v = dense_last(v_in);
    const int64_t B = q.size(0), H = q.size(1), Nq = q.size(2), E = q.size(3), S = k.size(2), Ev = v.size(3);
    at::Tensor scores = at::empty({B, H, Nq, S}, q.options());
    SliceMask sm;
    at::Tensor blk;
    if (blocked.defined()) {
      blk = blocked.expand({B, H, Nq, S});
      sm = {blk.data_ptr<bool>(), blk.stride(0), blk.stride(1), blk.stride(2), blk.stride(3)};
    }
    // scores = s · Q · Kᵀ, blocked entries at the lowest float
    slice_gemms(B, H, false, true, Nq, S, E, static_cast<float>(scale), mat_of(q), mat_of(k), scores.data_ptr<float>(),
                H * Nq * S, Nq * S, S, sm, std::numeric_limits<float>::lowest());
    at::Tensor attn = at::_softmax(scores, -1, false);
    scores.reset();
    // The result leaves as the tensor itself, (B, Nq, H, Ev), and is
    // transposed outside: a view made in here would refuse in-place changes
    // by whoever takes the result.
    at::Tensor merged = at::empty({B, Nq, H, Ev}, q.options());
    at::Tensor out = merged.transpose(1, 2);
    slice_gemms(B, H, false, false, Nq, Ev, S, 1.0f, mat_of(attn), mat_of(v), out.data_ptr<float>(), out.stride(0),
                out.stride(1), out.stride(2));
    if (dead.defined()) out.masked_fill_(dead, 0);
    ctx->save_for_backward({q_in, k_in, v_in, attn});
    ctx->saved_data["blocked"] = blocked;
    ctx->saved_data["dead"] = dead;
    ctx->saved_data["scale"] = scale;
    return {merged};
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    const at::Tensor blocked = ctx->saved_data["blocked"].toTensor();
    const at::Tensor dead = ctx->saved_data["dead"].toTensor();
    const double scale = ctx->saved_data["scale"].toDouble();
    if (!grads[0].defined()) return {at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
    // the gradient of the (B, Nq, H, Ev) result, as (B, H, Nq, Ev)
    const at::Tensor go_in = grads[0].transpose(1, 2);
    // A graph of the backward asked for, or a gradient without memory of its
    // own (batched gradients): the plain ops.
    if (at::GradMode::is_enabled() || !go_in.has_storage())
      return differentiable_backward(saved, blocked, dead, scale, go_in);

    at::internal::lazy_init_num_threads();
    const at::Tensor q = dense_last(saved[0]), k = dense_last(saved[1]), v = dense_last(saved[2]);
    const at::Tensor& attn = saved[3];
    const at::Tensor go = dense_last(zero_dead(go_in.to(at::kFloat), dead));
    const int64_t B = q.size(0), H = q.size(1), Nq = q.size(2), E = q.size(3), S = k.size(2), Ev = v.size(3);
    const SliceMats mq = mat_of(q), mk = mat_of(k), mv = mat_of(v), mg = mat_of(go), ma = mat_of(attn);
    // dP = dO · Vᵀ ; dV = Pᵀ · dO
    at::Tensor dattn = at::empty({B, H, Nq, S}, q.options());
    slice_gemms(B, H, false, true, Nq, S, Ev, 1.0f, mg, mv, dattn.data_ptr<float>(), H * Nq * S, Nq * S, S);
    at::Tensor dv = heads_inner(B, H, S, Ev);
    slice_gemms(B, H, true, false, S, Ev, Nq, 1.0f, ma, mg, dv.data_ptr<float>(), dv.stride(0), dv.stride(1),
                dv.stride(2));
    at::Tensor dscores = at::_softmax_backward_data(dattn, attn, -1, at::kFloat);
    dattn.reset();
    // dQ = s · dS · K ; dK = s · dSᵀ · Q
    const SliceMats md = mat_of(dscores);
    const float sc = static_cast<float>(scale);
    at::Tensor dq = heads_inner(B, H, Nq, E), dk = heads_inner(B, H, S, E);
    slice_gemms(B, H, false, false, Nq, E, S, sc, md, mk, dq.data_ptr<float>(), dq.stride(0), dq.stride(1),
                dq.stride(2));
    slice_gemms(B, H, true, false, S, E, Nq, sc, md, mq, dk.data_ptr<float>(), dk.stride(0), dk.stride(1),
                dk.stride(2));
    return {dq, dk, dv, at::Tensor(), at::Tensor()};
  }

  // A graph of the backward pass was asked for (a second derivative): the
  // gradients come from the plain ops instead, which autograd can follow.
  static torch::autograd::variable_list differentiable_backward(const torch::autograd::variable_list& saved,
                                                                const at::Tensor& blocked, const at::Tensor& dead,
                                                                double scale, const at::Tensor& go) {
    return kd::plain_op_grads(saved, 3, 5, go, [&] {
      MaskParts mp;
      mp.blocked = blocked;
      mp.dead = dead;
      return attend_one(saved[0] * scale, saved[1], saved[2], mp, 0.0, false);
    });
  }
};

// ---------------------------------------------------------------- block path
//
// float32 CPU attention whose keep mask gives every query one contiguous run
// of keys (kd/block_attn.h): the scores of blocked keys are never computed,
// and without gradients none are kept beyond a tile per thread.

// Large float buffers kept across calls: the probabilities a forward pass
// keeps for its backward and the backward's scratch would otherwise be fresh
// memory, faulted in page by page, on every call.  A buffer is handed out
// again once nothing but the pool refers to it.  The pool keeps at most
// 256 MiB: a request that does not fit beside what is kept gets memory of
// its own, returned when its last user lets go, so that one large call does
// not leave its buffers resident for the rest of the process.
class FloatPool {
 public:
  at::Tensor take(int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    int best = -1;
    for (int i = 0; i < static_cast<int>(bufs_.size()); ++i)
      if (is_free(bufs_[i]) && bufs_[i].numel() >= n && (best < 0 || bufs_[i].numel() < bufs_[best].numel()))
        best = i;
    if (best < 0) {
      if (n > kMaxFloats) return fresh(n);
      int64_t kept = 0;
      for (const at::Tensor& b : bufs_) kept += b.numel();
      for (int i = 0; i < static_cast<int>(bufs_.size()) && best < 0; ++i)
        if (is_free(bufs_[i]) && kept - bufs_[i].numel() + n <= kMaxFloats) best = i;  // too small: grown
      if (best < 0 && bufs_.size() < kMaxBuffers && kept + n <= kMaxFloats) {
        bufs_.emplace_back();
        best = static_cast<int>(bufs_.size()) - 1;
      }
      if (best < 0) return fresh(n);
      bufs_[best] = at::Tensor();  // the old memory goes before the new is taken
      bufs_[best] = fresh(n);
    }
    return bufs_[best].narrow(0, 0, n);
  }

 private:
  static constexpr size_t kMaxBuffers = 16;
  static constexpr int64_t kMaxFloats = (int64_t(256) << 20) / sizeof(float);  // 256 MiB
  static at::Tensor fresh(int64_t n) { return at::empty({n}, at::TensorOptions().dtype(at::kFloat)); }
  // (an empty place, left by an allocation that failed, is free too)
  static bool is_free(const at::Tensor& t) {
    return !t.defined() || (t.use_count() == 1 && t.storage().use_count() == 1);
  }
  std::mutex mu_;
  std::vector<at::Tensor> bufs_;
};

at::Tensor pooled_floats(int64_t n) {
  static FloatPool* pool = new FloatPool();  // never destroyed: tensors outlive no library at exit
  return pool->take(std::max<int64_t>(n, 1));
}

struct PlanHolder : torch::CustomClassHolder {
  AttnPlan plan;
  at::Tensor keep;  // the keep mask, undefined for none
};

SliceOut out_of(const at::Tensor& t) { return {t.data_ptr<float>(), t.stride(0), t.stride(1), row_distance(t)}; }

// The plan for a boolean keep mask broadcasting to (B, H, Nq, S) (or none),
// null when the mask is not of the block form.
c10::intrusive_ptr<PlanHolder> block_plan(const at::Tensor& q, const at::Tensor& k, const at::Tensor& keep) {
  const int64_t B = q.size(0), H = q.size(1), Nq = q.size(2), S = k.size(2);
  auto holder = c10::make_intrusive<PlanHolder>();
  bool ok;
  if (keep.defined()) {
    const at::Tensor m = keep.expand({B, H, Nq, S});
    KeepMaskView mv{m.data_ptr<bool>(), m.stride(0), m.stride(1), m.stride(2), m.stride(3)};
    // a dimension of size 1 repeats whatever its stride
    if (B == 1) mv.sb = 0;
    if (H == 1) mv.sh = 0;
    if (Nq == 1) mv.sr = 0;
    if (S == 1) mv.sc = 0;
    ok = plan_block_attention(B, H, Nq, S, &mv, holder->plan);
  } else {
    ok = plan_block_attention(B, H, Nq, S, nullptr, holder->plan);
  }
  return ok ? holder : c10::intrusive_ptr<PlanHolder>();
}

// Runs the forward kernel; `probs` undefined when nothing is kept.
at::Tensor block_forward(const at::Tensor& q_in, const at::Tensor& k_in, const at::Tensor& v_in, const AttnPlan& plan,
                         double scale, const at::Tensor& probs) {
  at::internal::lazy_init_num_threads();
  const at::Tensor q = dense_last(q_in), k = dense_last(k_in), v = dense_last(v_in);
  const int64_t B = q.size(0), H = q.size(1), Nq = q.size(2), E = q.size(3), Ev = v.size(3);
  at::Tensor merged = at::empty({B, Nq, H, Ev}, q.options());
  block_attention_forward(plan, E, Ev, static_cast<float>(scale), mat_of(q), mat_of(k), mat_of(v),
                          out_of(merged.transpose(1, 2)), probs.defined() ? probs.data_ptr<float>() : nullptr);
  return merged;
}

struct BlockAttention : public torch::autograd::Function<BlockAttention> {
  static torch::autograd::variable_list forward(torch::autograd::AutogradContext* ctx, const at::Tensor& q,
                                                const at::Tensor& k, const at::Tensor& v,
                                                const c10::intrusive_ptr<PlanHolder>& holder, double scale) {
    at::Tensor probs = pooled_floats(holder->plan.total);
    at::Tensor merged = block_forward(q, k, v, holder->plan, scale, probs);
    ctx->save_for_backward({q, k, v, probs});
    ctx->saved_data["plan"] = c10::IValue::make_capsule(holder);
    ctx->saved_data["scale"] = scale;
    return {merged};
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    const c10::intrusive_ptr<torch::CustomClassHolder> capsule = ctx->saved_data["plan"].toCapsule();
    const PlanHolder& holder = *static_cast<const PlanHolder*>(capsule.get());
    const at::Tensor& keep = holder.keep;
    const double scale = ctx->saved_data["scale"].toDouble();
    const torch::autograd::variable_list none(5);
    if (!grads[0].defined()) return none;
    const at::Tensor go_in = grads[0].transpose(1, 2);
    if (at::GradMode::is_enabled() || !go_in.has_storage()) {
      // the plain ops, on the blocked form of the mask
      MaskParts mp;
      if (keep.defined()) {
        mp.blocked = keep.logical_not();
        mp.dead = mp.blocked.all(-1, /*keepdim=*/true);
      }
      return kd::plain_op_grads(saved, 3, 5, go_in,
                                [&] { return attend_one(saved[0] * scale, saved[1], saved[2], mp, 0.0, false); });
    }
    const AttnPlan& plan = holder.plan;
    at::internal::lazy_init_num_threads();
    const at::Tensor q = dense_last(saved[0]), k = dense_last(saved[1]), v = dense_last(saved[2]);
    const at::Tensor go = dense_last(go_in.to(at::kFloat));
    const int64_t B = q.size(0), H = q.size(1), Nq = q.size(2), E = q.size(3), S = k.size(2), Ev = v.size(3);
    at::Tensor scratch = pooled_floats(plan.total);
    at::Tensor dq = heads_inner(B, H, Nq, E), dk = heads_inner(B, H, S, E), dv = heads_inner(B, H, S, Ev);
    block_attention_backward(plan, E, Ev, static_cast<float>(scale), mat_of(q), mat_of(k), mat_of(v), mat_of(go),
                             saved[3].data_ptr<float>(), scratch.data_ptr<float>(), out_of(dq), out_of(dk),
                             out_of(dv));
    return {dq, dk, dv, at::Tensor(), at::Tensor()};
  }
};

// The block path for shapes the fused kernels take and a boolean keep mask or
// none; an undefined result when the mask is not of the block form.
at::Tensor block_sdpa(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                      const c10::optional<at::Tensor>& mask, double scale) {
  const at::Tensor keep = mask && mask->defined() ? *mask : at::Tensor();
  if (keep.defined()) {
    if (keep.scalar_type() != at::kBool || !keep.device().is_cpu() || keep.layout() != at::kStrided ||
        !keep.has_storage() ||
        !broadcasts_into({q.size(0), q.size(1), q.size(2), k.size(2)}, keep.sizes()))
      return at::Tensor();
  }
  c10::intrusive_ptr<PlanHolder> holder = block_plan(q, k, keep);
  if (!holder) return at::Tensor();
  holder->keep = keep;
  const bool grad = at::GradMode::is_enabled() && (q.requires_grad() || k.requires_grad() || v.requires_grad());
  if (!grad) {
    at::NoGradGuard no_grad;
    return block_forward(q, k, v, holder->plan, scale, at::Tensor()).transpose(1, 2);
  }
  return BlockAttention::apply(q, k, v, holder, scale)[0].transpose(1, 2);
}

}  // namespace

at::Tensor sdpa(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                const c10::optional<at::Tensor>& mask, double dropout_p, c10::optional<double> scale) {
  const double s = scale ? *scale : 1.0 / std::sqrt(static_cast<double>(q.size(-1)));
  if (fused_ok(q, k, v, MaskParts(), dropout_p)) {
    at::Tensor out = block_sdpa(q, k, v, mask, s);
    if (out.defined()) return out;
  }
  MaskParts mp = mask_parts(mask, q.scalar_type());
  if (fused_ok(q, k, v, mp, dropout_p)) return FusedAttention::apply(q, k, v, mp, s)[0].transpose(1, 2);

  // Scaling the queries costs Nq·E multiplies instead of Nq·S.
  const at::Tensor qs = q * s;

  // Large float32 CPU attention runs one (batch, head) slice at a time with
  // its two products through oneDNN: the reference BLAS of this torch would
  // otherwise dominate, and a slice's scores are all that is live at once
  // outside autograd.  Slices are taken in memory order, so dropout draws
  // the same numbers as over the whole tensor.
  const bool sliced = q.dim() == 4 && k.dim() == 4 && v.dim() == 4 && q.size(0) == k.size(0) &&
                      q.size(0) == v.size(0) && q.size(1) == k.size(1) && q.size(1) == v.size(1) &&
                      k.size(2) == v.size(2) && onednn_products(q) && onednn_products(k) && onednn_products(v) &&
                      q.size(2) * k.size(2) * q.size(3) >= (int64_t(1) << 18);
  if (sliced) {
    const int64_t B = q.size(0), H = q.size(1), Nq = q.size(2), S = k.size(2), Ev = v.size(3);
    const std::vector<int64_t> full{B, H, Nq, S}, full_dead{B, H, Nq, 1};
    const at::Tensor* parts[3] = {&mp.blocked, &mp.bias, &mp.dead};
    bool fits = true;
    for (int i = 0; i < 3; ++i)
      if (parts[i]->defined() && !broadcasts_into(i < 2 ? full : full_dead, parts[i]->sizes())) fits = false;
    if (fits) {
      MaskParts mx;  // broadcast to (B, H, ...) so that each slice is an index away
      if (mp.blocked.defined()) mx.blocked = mp.blocked.expand(full);
      if (mp.bias.defined()) mx.bias = mp.bias.expand(full);
      if (mp.dead.defined()) mx.dead = mp.dead.expand(full_dead);
      std::vector<at::Tensor> outs;
      outs.reserve(B * H);
      // unbind, not indexing: its backward stacks the slice gradients once
      // instead of scattering each into a zero tensor of the full size
      std::vector<at::Tensor> qb = qs.unbind(0), kb = k.unbind(0), vb = v.unbind(0);
      for (int64_t b = 0; b < B; ++b) {
        std::vector<at::Tensor> qh = qb[b].unbind(0), kh = kb[b].unbind(0), vh = vb[b].unbind(0);
        for (int64_t h = 0; h < H; ++h) {
          MaskParts ms;
          if (mx.blocked.defined()) ms.blocked = mx.blocked[b][h];
          if (mx.bias.defined()) ms.bias = mx.bias[b][h];
          if (mx.dead.defined()) ms.dead = mx.dead[b][h];
          outs.push_back(attend_one(qh[h], kh[h], vh[h], ms, dropout_p, true));
        }
      }
      return at::stack(outs).view({B, H, Nq, Ev});
    }
  }
  return attend_one(qs, k, v, mp, dropout_p, false);
}

}  // namespace kd
