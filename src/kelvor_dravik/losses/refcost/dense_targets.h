// Dense targets of the reference centre-point detector, built from the
// batch's polyline instances: arc-length midpoints, the Gaussian radius rule
// and the per-class centre heatmap.  Plain ATen and C++.
#pragma once
#include <ATen/core/Tensor.h>
#include <c10/util/Optional.h>

namespace kd {
namespace refcost {

constexpr double kEps = 1e-6;

// (M, 2) point at half the arc length of each valid prefix; lengths measured
// after multiplying x and y by scale_xy when given.
at::Tensor arclength_midpoints(const at::Tensor& points, const at::Tensor& valid,
                               const c10::optional<at::Tensor>& scale_xy);

// CornerNet/CenterNet radius in cells (each root divided by 2), not rounded.
at::Tensor gaussian_radius(const at::Tensor& height, const at::Tensor& width, double min_overlap);

struct DenseTargets {
  at::Tensor heatmap, center, ci, cj, subpixel, offsets, radius;
};

// labels in 1..K and batch_index in 0..B-1 are the caller's to check.
DenseTargets build_dense_targets(const at::Tensor& points, const at::Tensor& valid, const at::Tensor& labels,
                                 const at::Tensor& batch_index, int64_t batch_size, int64_t num_classes, int64_t hc,
                                 int64_t wc, double min_overlap, int64_t min_radius);

}  // namespace refcost
}  // namespace kd
