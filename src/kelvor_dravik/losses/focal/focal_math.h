// Sigmoid focal loss (element-wise) and the focal classification cost of
// the Hungarian matcher, plain ATen.
#pragma once
#include <ATen/core/Tensor.h>

namespace kd {
namespace focal {

// Element-wise focal loss of logits against 0/1 targets of the same shape.
// alpha < 0 leaves the balancing factor out.
at::Tensor sigmoid_focal_elements(const at::Tensor& logits, const at::Tensor& targets, double alpha, double gamma);
// The same loss summed over every element.
at::Tensor sigmoid_focal_sum(const at::Tensor& logits, const at::Tensor& targets, double alpha, double gamma);

// (N, M) cost: column j is category id gt_labels[j]; label checks are the caller's.
at::Tensor focal_match_cost(const at::Tensor& prob, const at::Tensor& label_columns, double alpha, double gamma);

}  // namespace focal
}  // namespace kd
