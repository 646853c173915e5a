/*
 * Treats cells whose target is practically 1 as positives and all others as negatives, discounting
 * negatives near a peak by (1 - g)^beta.
 */
#include "kd/torch_pch.h"

#include "center_focal.h"
#include "kd/losses.h"

namespace kd {
namespace refcost {

at::Tensor centernet_focal_loss(const at::Tensor& logits, const at::Tensor& gt, double alpha, double beta,
                                const c10::optional<double>& num_pos) {
  at::Tensor x = kd::losses::compute_type(logits);
  // A saturated sigmoid would give log(0) in one of the two terms; the clamp keeps both finite.
  at::Tensor p = at::sigmoid(x).clamp(1e-4, 0.9999);
  at::Tensor g = kd::losses::like_compute(gt, x);
  at::Tensor pos = g.ge(0.999999).to(x.scalar_type());
  at::Tensor neg = 1.0 - pos;
  at::Tensor pos_loss = at::log(p) * at::pow(1.0 - p, alpha) * pos;
  at::Tensor neg_loss = at::log(1.0 - p) * at::pow(p, alpha) * at::pow((1.0 - g).clamp_min(0.0), beta) * neg;
  // A given num_pos replaces the count even when it differs from it.
  at::Tensor n = num_pos.has_value() ? at::full({}, *num_pos, p.options()) : pos.sum();
  return -(pos_loss.sum() + neg_loss.sum()) / n.clamp_min(1.0);
}

}  // namespace refcost
}  // namespace kd
