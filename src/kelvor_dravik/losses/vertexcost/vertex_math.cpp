/*
 * Computes per-pair vertex losses by forming a value for every slot or segment, multiplying it by
 * a mask and summing along the polyline. The direction loss takes its mask from segment_mask, and
 * the pad loss its target from last_valid_vertex. Since masking multiplies, coordinates must be
 * finite even in masked slots: infinity times 0 is NaN.
 */
#include "kd/torch_pch.h"

#include "kd/losses.h"
#include "vertex_math.h"

namespace kd {
namespace vertexcost {

using kd::losses::compute_type;
using kd::losses::like_compute;
using at::indexing::Slice;

namespace {
// Any nonzero entry becomes true, so later sums count slots instead of adding weights.
at::Tensor as_mask(const at::Tensor& valid) { return valid.scalar_type() == at::kBool ? valid : valid.to(at::kBool); }
}  // namespace

at::Tensor masked_point_l1(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid) {
  at::Tensor p = compute_type(pred);
  at::Tensor g = like_compute(compute_type(gt), p);
  at::Tensor d = (p - g).abs().sum(-1);
  return (d * like_compute(valid, d)).sum(1);
}

at::Tensor segment_mask(const at::Tensor& gt, const at::Tensor& valid, double eps) {
  const int64_t p = gt.size(1);
  // Fewer than two vertices form no segment; the explicit 0 also avoids a width of -1 when P is 0.
  if (p < 2) return at::zeros({gt.size(0), 0}, gt.options().dtype(at::kBool));
  at::Tensor v = as_mask(valid);
  // Pairs slot i with i + 1: valid [1, 1, 1, 0] gives [1, 1, 0].
  at::Tensor both = v.index({Slice(), Slice(0, -1)}).logical_and(v.index({Slice(), Slice(1)}));
  at::Tensor g = compute_type(gt);
  // The norm (not the root of a sum of squares) has a zero gradient at a
  // zero-length segment.
  at::Tensor seg = at::linalg_vector_norm(g.index({Slice(), Slice(1)}) - g.index({Slice(), Slice(0, -1)}), 2,
                                          at::IntArrayRef{-1}, false, c10::nullopt);
  return both.logical_and(seg > eps);
}

at::Tensor edge_direction_loss(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid, double eps) {
  at::Tensor p = compute_type(pred);
  const int64_t np = gt.size(1);
  if (np < 2) return at::zeros({pred.size(0)}, p.options());
  at::Tensor g = like_compute(compute_type(gt), p);
  at::Tensor w = like_compute(segment_mask(gt, valid, eps), p);
  at::Tensor pv = p.index({Slice(), Slice(1)}) - p.index({Slice(), Slice(0, -1)});
  at::Tensor gv = g.index({Slice(), Slice(1)}) - g.index({Slice(), Slice(0, -1)});
  at::Tensor dot = (pv * gv).sum(-1);
  // A zero-length predicted segment has dot 0 and a floored denominator, so its term is 1. eps
  // must be above 0, or 0 / 0 would give NaN.
  at::Tensor den = (at::linalg_vector_norm(pv, 2, at::IntArrayRef{-1}, false, c10::nullopt) *
                    at::linalg_vector_norm(gv, 2, at::IntArrayRef{-1}, false, c10::nullopt))
                       .clamp_min(eps * eps);
  return ((1.0 - dot / den) * w).sum(1);
}

at::Tensor last_valid_vertex(const at::Tensor& gt, const at::Tensor& valid) {
  at::Tensor g = compute_type(gt);
  const int64_t m = g.size(0);
  // Valid slots must come first, as the index is their count minus one: [1, 1, 1, 0] gives 2, and
  // no valid slot gives -1, clamped to 0.
  at::Tensor idx = (as_mask(valid).sum(1) - 1).clamp_min(0);
  return g.gather(1, idx.view({m, 1, 1}).expand({m, 1, 2}));
}

at::Tensor pad_slot_loss(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid) {
  at::Tensor p = compute_type(pred);
  // The kept middle dimension of size 1 lets one target vertex broadcast over all P predictions.
  at::Tensor last = like_compute(last_valid_vertex(gt, valid), p);
  at::Tensor d = (p - last).abs().sum(-1);
  return (d * like_compute(as_mask(valid).logical_not(), d)).sum(1);
}

}  // namespace vertexcost
}  // namespace kd
