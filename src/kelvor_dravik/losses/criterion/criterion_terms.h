// Loss arithmetic of the query detector's criterion on gathered tensors,
// plain ATen (the matcher, targets mapping and names stay in module.cpp).
#pragma once
#include <ATen/core/Tensor.h>

#include <tuple>

namespace kd {
namespace criterion {

// (points, direction, pad) terms of M pairs, each normalised by the batch-wide
// count of valid vertices, counted segments and padded slots (floored at 1).
std::tuple<at::Tensor, at::Tensor, at::Tensor> point_terms(const at::Tensor& pred, const at::Tensor& gt,
                                                           const at::Tensor& valid);

// Focal classification term: logits (..., K) against a one-hot target built
// from (rows of `index`, label ids), divided by norm.
at::Tensor focal_term(const at::Tensor& logits, const at::Tensor& cls_target, double alpha, double gamma,
                      const at::Tensor& norm);

// Zero connected to `t` for differentiation: sum(t) * 0.
at::Tensor attached_zero(const at::Tensor& t);

// Per-pair choice of the closer ground-truth order by masked vertex L1
// (strictly closer reversed order wins).
at::Tensor closer_order(const at::Tensor& pred, const at::Tensor& gt_fwd, const at::Tensor& gt_rev,
                        const at::Tensor& valid);

}  // namespace criterion
}  // namespace kd
