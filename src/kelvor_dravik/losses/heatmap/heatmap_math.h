// Loss of the auxiliary line heatmap: BCE with logits over every element
// plus a soft Dice term per (image, class) map with positive target mass.
#pragma once
#include <ATen/core/Tensor.h>

#include <utility>

namespace kd {
namespace heatmap {

// logits and target of one shape, at least 2-D; returns (bce, dice).
std::pair<at::Tensor, at::Tensor> heatmap_loss(const at::Tensor& logits, const at::Tensor& target, double eps);

}  // namespace heatmap
}  // namespace kd
