// Penalty-reduced pixel-wise focal loss of CenterNet on centre logits.
#pragma once
#include <ATen/core/Tensor.h>
#include <c10/util/Optional.h>

namespace kd {
namespace refcost {

// num_pos: the normaliser (counted positive cells when absent), floored at 1.
at::Tensor centernet_focal_loss(const at::Tensor& logits, const at::Tensor& gt, double alpha, double beta,
                                const c10::optional<double>& num_pos);

}  // namespace refcost
}  // namespace kd
