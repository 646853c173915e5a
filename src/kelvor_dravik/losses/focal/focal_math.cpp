/*
 * Computes the focal loss from logits and the class matching cost from probabilities; the summed
 * loss only reduces the element-wise one.
 */
#include "kd/torch_pch.h"

#include "focal_math.h"
#include "kd/losses.h"

namespace kd {
namespace focal {

at::Tensor sigmoid_focal_elements(const at::Tensor& logits, const at::Tensor& targets, double alpha, double gamma) {
  at::Tensor x = kd::losses::compute_type(logits);
  at::Tensor t = kd::losses::like_compute(targets, x);
  at::Tensor p = at::sigmoid(x);
  at::Tensor ce = at::binary_cross_entropy_with_logits(x, t, {}, {}, at::Reduction::None);
  // For t = 1 and p = 0.9, p_t is 0.9, and gamma 2 scales the cross-entropy by 0.1^2 = 0.01.
  at::Tensor p_t = p * t + (1.0 - p) * (1.0 - t);
  at::Tensor loss = ce * at::pow(1.0 - p_t, gamma);
  if (alpha >= 0) loss = (alpha * t + (1.0 - alpha) * (1.0 - t)) * loss;
  return loss;
}

at::Tensor sigmoid_focal_sum(const at::Tensor& logits, const at::Tensor& targets, double alpha, double gamma) {
  return sigmoid_focal_elements(logits, targets, alpha, gamma).sum();
}

at::Tensor focal_match_cost(const at::Tensor& prob, const at::Tensor& label_columns, double alpha, double gamma) {
  at::Tensor p = kd::losses::compute_type(prob);
  // The 1e-8 keeps the logarithm finite when p is exactly 1, and likewise at 0 for pos.
  at::Tensor neg = (1.0 - alpha) * at::pow(p, gamma) * (-at::log(1.0 - p + 1e-8));
  at::Tensor pos = alpha * at::pow(1.0 - p, gamma) * (-at::log(p + 1e-8));
  return pos.index_select(1, label_columns) - neg.index_select(1, label_columns);
}

}  // namespace focal
}  // namespace kd
