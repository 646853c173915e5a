/*
 * Computes two scalar losses from the same logits: cross-entropy averaged over the whole tensor,
 * and soft Dice averaged over only those maps whose target is not empty.
 */
#include "kd/torch_pch.h"

#include "heatmap_math.h"
#include "kd/losses.h"

namespace kd {
namespace heatmap {

std::pair<at::Tensor, at::Tensor> heatmap_loss(const at::Tensor& logits, const at::Tensor& target, double eps) {
  at::Tensor x = kd::losses::compute_type(logits);
  at::Tensor t = kd::losses::like_compute(target, x);
  at::Tensor bce = at::binary_cross_entropy_with_logits(x, t, {}, {}, at::Reduction::Mean);
  const int64_t b = x.size(0), k = x.size(1);
  at::Tensor p = at::sigmoid(x).reshape({b, k, -1});
  at::Tensor tf = t.reshape({b, k, -1});
  at::Tensor inter = (p * tf).sum(-1);
  at::Tensor tsum = tf.sum(-1);
  at::Tensor denom = p.sum(-1) + tsum;
  at::Tensor dice_map = 1.0 - (2.0 * inter + eps) / (denom + eps);
  at::Tensor has_pos = (tsum > 0).to(x.scalar_type());
  // With no positive map the numerator is 0, and the floor of 1 gives a Dice term of 0 instead of
  // 0 / 0.
  at::Tensor n_pos = has_pos.sum().clamp_min(1.0);
  return {bce, (dice_map * has_pos).sum() / n_pos};
}

}  // namespace heatmap
}  // namespace kd
