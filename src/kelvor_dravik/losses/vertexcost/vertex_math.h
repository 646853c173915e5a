// Vertex losses of matched (prediction, ground truth) polyline pairs, plain
// ATen.  pred, gt: (m, P, 2); valid: (m, P).  Per-pair results are (m).
#pragma once
#include <ATen/core/Tensor.h>

namespace kd {
namespace vertexcost {

// Per pair: sum over valid slots of |dx| + |dy|.
at::Tensor masked_point_l1(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid);
// (m, P - 1): both ends valid and the ground-truth segment longer than eps.
at::Tensor segment_mask(const at::Tensor& gt, const at::Tensor& valid, double eps);
// Per pair: sum over counted segments of 1 - cos(pred segment, gt segment).
at::Tensor edge_direction_loss(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid, double eps);
// (m, 1, 2): slot (number of valid slots - 1), slot 0 without valid slots.
at::Tensor last_valid_vertex(const at::Tensor& gt, const at::Tensor& valid);
// Per pair: L1 of the padded slots to the last valid ground-truth vertex.
at::Tensor pad_slot_loss(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid);

}  // namespace vertexcost
}  // namespace kd
