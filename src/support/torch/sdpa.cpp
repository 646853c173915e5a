#include "kd/sdpa.h"

#include <cmath>
#include <limits>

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

}  // namespace

at::Tensor sdpa(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                const c10::optional<at::Tensor>& mask, double dropout_p, c10::optional<double> scale) {
  const double s = scale ? *scale : 1.0 / std::sqrt(static_cast<double>(q.size(-1)));
  // Scaling the queries costs Nq·E multiplies instead of Nq·S.
  at::Tensor scores = at::matmul(q * s, k.transpose(-2, -1));

  at::Tensor dead;  // (..., Nq, 1): true where every key is blocked
  if (mask && mask->defined()) {
    const at::Tensor& m = *mask;
    if (m.scalar_type() == at::kBool) {
      at::Tensor blocked = m.logical_not();
      // In place when the mask fits the scores: the matmul keeps only its
      // inputs for the backward pass, so its result may be overwritten.
      if (broadcasts_into(scores.sizes(), blocked.sizes()))
        scores.masked_fill_(blocked, lowest_of(scores.scalar_type()));
      else
        scores = scores.masked_fill(blocked, lowest_of(scores.scalar_type()));
      dead = blocked.all(-1, /*keepdim=*/true);
    } else {
      at::Tensor bias = m.to(scores.scalar_type());
      if (broadcasts_into(scores.sizes(), bias.sizes()))
        scores.add_(bias);
      else
        scores = scores + bias;
      dead = bias.isneginf().all(-1, /*keepdim=*/true);
      scores.masked_fill_(dead, 0);  // keep the softmax of such rows finite
    }
    // On the CPU the check is cheap and spares a pass over the output; on
    // devices it would cost a synchronisation, so the fill always runs there.
    if (dead.device().is_cpu() && !dead.any().item<bool>()) dead = at::Tensor();
  }

  at::Tensor attn = at::softmax(scores, -1);
  if (dropout_p > 0.0) attn = at::dropout(attn, dropout_p, /*train=*/true);
  at::Tensor out = at::matmul(attn, v);
  if (dead.defined()) out = out.masked_fill(dead, 0);
  return out;
}

}  // namespace kd
