/*
 * Stateless helpers that lay feature levels out as one sequence along axis 1 and cut or join query
 * sequences on that axis; both flatten functions use the same order, so a memory entry and its
 * position share an index.
 */
#include "detr_math.h"

namespace kd {
namespace dravik_detr {

at::Tensor flatten_levels(const std::vector<at::Tensor>& maps) {
  std::vector<at::Tensor> flat;
  flat.reserve(maps.size());
  for (const auto& m : maps) flat.push_back(m.flatten(2).transpose(1, 2));
  return at::cat(flat, 1);
}

at::Tensor flatten_levels_plus(const std::vector<at::Tensor>& maps, const at::Tensor& level_embed) {
  std::vector<at::Tensor> flat;
  flat.reserve(maps.size());
  for (size_t l = 0; l < maps.size(); ++l) {
    // Shaped (1, 1, D) to broadcast over batch and cells; level_embed needs a row for each map.
    const at::Tensor row = level_embed.select(0, static_cast<int64_t>(l)).view({1, 1, -1});
    flat.push_back(maps[l].flatten(2).transpose(1, 2) + row);
  }
  return at::cat(flat, 1);
}

at::Tensor level_table(const std::vector<std::pair<int64_t, int64_t>>& shapes, const at::Device& device) {
  const int64_t n = static_cast<int64_t>(shapes.size());
  // Filled on the CPU through a host pointer, then moved. Shape (32, 64) becomes the row [64, 32].
  at::Tensor t = at::empty({n, 2}, at::TensorOptions().dtype(at::kFloat));
  float* d = t.data_ptr<float>();
  for (int64_t l = 0; l < n; ++l) {
    d[2 * l] = static_cast<float>(shapes[l].second);
    d[2 * l + 1] = static_cast<float>(shapes[l].first);
  }
  return device.is_cpu() ? t : t.to(device);
}

at::Tensor query_range(const at::Tensor& t, int64_t start, int64_t stop) { return t.slice(1, start, stop); }

at::Tensor instance_points(const at::Tensor& pts, int64_t p_max) {
  const at::Tensor p = pts.to(at::kFloat);
  // The instance count is inferred, so axis 1 must be a multiple of p_max: 300 points at p_max 20
  // give 15.
  return p.view({p.size(0), -1, p_max, 2});
}

at::Tensor append_queries(const at::Tensor& base, const at::Tensor& extra, at::ScalarType dtype) {
  return at::cat({base.to(dtype), extra.to(dtype)}, 1);
}

}  // namespace dravik_detr
}  // namespace kd
