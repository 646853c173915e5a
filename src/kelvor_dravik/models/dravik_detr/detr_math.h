// Tensor plumbing of the query detector's forward pass: flattening the
// memory levels, their positions, the per-level size table and the slicing
// of decoder outputs into per-instance vertex tensors.
#pragma once
#include <ATen/ATen.h>

#include <utility>
#include <vector>

namespace kd {
namespace dravik_detr {

// Each (B, D, h, w) map flattened row-major to (B, h*w, D), concatenated
// along axis 1 in the given order.
at::Tensor flatten_levels(const std::vector<at::Tensor>& maps);

// As flatten_levels, with row l of `level_embed` (L, D) added to level l.
at::Tensor flatten_levels_plus(const std::vector<at::Tensor>& maps, const at::Tensor& level_embed);

// (L, 2) float32 on `device`, row l = [w_l, h_l] for shapes[l] = (h_l, w_l).
at::Tensor level_table(const std::vector<std::pair<int64_t, int64_t>>& shapes, const at::Device& device);

// Queries [start, stop) along axis 1 (Python slice bounds).
at::Tensor query_range(const at::Tensor& t, int64_t start, int64_t stop);

// (B, n*P, 2) points of a query range -> (B, n, P, 2) float32, a view unless
// the dtype changes.
at::Tensor instance_points(const at::Tensor& pts, int64_t p_max);

// Matching queries followed by denoising queries along axis 1.
at::Tensor append_queries(const at::Tensor& base, const at::Tensor& extra, at::ScalarType dtype);

}  // namespace dravik_detr
}  // namespace kd
