// Fused CPU kernels of the criterion's hot terms: one pass computes a term
// and its gradient with respect to the predictions, and one autograd node
// hands the gradient back.  Used for CPU tensors whose targets need no
// gradient; the composed ATen forms in vertex_math / focal_math stay the
// definition (and serve every other case).
#pragma once
#include <ATen/core/Tensor.h>

#include <tuple>

namespace kd {
namespace criterion {

// True when the fused kernels apply to these tensors.
bool fused_ok(const at::Tensor& pred, const at::Tensor& target);

// sum of the sigmoid focal loss of logits against 0/1 targets.
at::Tensor fused_focal_sum(const at::Tensor& logits, const at::Tensor& targets, double alpha, double gamma);

// (L1 / n_pts, direction / n_seg, pad / n_pad) of M pairs, as point_terms.
std::tuple<at::Tensor, at::Tensor, at::Tensor> fused_point_terms(const at::Tensor& pred, const at::Tensor& gt,
                                                                 const at::Tensor& valid);

}  // namespace criterion
}  // namespace kd
