#include "kd/sdpa.h"

#include <cmath>
#include <limits>

#include "kd/linear.h"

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

}  // namespace

at::Tensor sdpa(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                const c10::optional<at::Tensor>& mask, double dropout_p, c10::optional<double> scale) {
  const double s = scale ? *scale : 1.0 / std::sqrt(static_cast<double>(q.size(-1)));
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
  MaskParts mp = mask_parts(mask, qs.scalar_type());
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
