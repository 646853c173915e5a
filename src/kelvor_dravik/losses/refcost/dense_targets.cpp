/*
 * Turns a batch of padded polylines into the tensors a centre-point detector is trained on. Each
 * instance gets its midpoint by arc length, the cell holding it, a position inside that cell and
 * vertex offsets from the midpoint. Its box, measured in cells, sets a radius, and a Gaussian of
 * that size is drawn into the map of its image and class. Coordinates are fractions of the grid,
 * so multiplying by (wc, hc) gives cells.
 */
#include "kd/torch_pch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "dense_targets.h"

namespace kd {
namespace refcost {

using at::indexing::Slice;

namespace {
at::Tensor norm_last(const at::Tensor& v) {
  return at::linalg_vector_norm(v, 2, at::IntArrayRef{-1}, false, c10::nullopt);
}
at::Tensor as_mask(const at::Tensor& valid) { return valid.scalar_type() == at::kBool ? valid : valid.to(at::kBool); }
}  // namespace

// Finds the segment containing half the total length and interpolates inside it. For (0, 0), (1,
// 0), (1, 3) the segments are 1 and 3, cum is 0, 1, 4 and half is 2. Two entries of cum are at
// most 2, so k = 1, t = (2 - 1) / 3 and the midpoint is (1, 1).
at::Tensor arclength_midpoints(const at::Tensor& points, const at::Tensor& valid,
                               const c10::optional<at::Tensor>& scale_xy) {
  const int64_t m = points.size(0), p = points.size(1);
  at::Tensor pts = points.to(at::kFloat);
  if (p < 2 || m == 0) {
    // A single vertex is its own midpoint; the clone keeps the result from sharing memory with the
    // input.
    if (m > 0) return pts.select(1, 0).clone();
    return at::zeros({0, 2}, pts.options());
  }
  at::Tensor sc = pts;
  if (scale_xy.has_value()) sc = pts * scale_xy->to(pts.device(), at::kFloat);
  at::Tensor v = as_mask(valid);
  // A segment counts only when both of its ends are valid, so the step from the last valid vertex
  // into the padding adds no length.
  at::Tensor counts = v.index({Slice(), Slice(0, -1)}).logical_and(v.index({Slice(), Slice(1)})).to(at::kFloat);
  at::Tensor seg = norm_last(sc.index({Slice(), Slice(1)}) - sc.index({Slice(), Slice(0, -1)})) * counts;
  at::Tensor cum = at::cat({at::zeros({m, 1}, seg.options()), at::cumsum(seg, 1)}, 1);
  at::Tensor total = cum.select(1, p - 1);
  at::Tensor half = 0.5 * total;
  // The last entry of cum is left out and k is clamped to p - 2, so vertex k + 1 exists for the
  // interpolation.
  at::Tensor k = (cum.index({Slice(), Slice(0, p - 1)}).le(half.unsqueeze(1)).sum(1) - 1).clamp(0, p - 2);
  at::Tensor kk = k.unsqueeze(1);
  at::Tensor cum_k = cum.gather(1, kk).squeeze(1);
  at::Tensor seg_k = seg.gather(1, kk).squeeze(1);
  at::Tensor t = ((half - cum_k) / seg_k.clamp_min(kEps)).clamp(0.0, 1.0);
  at::Tensor k2 = kk.unsqueeze(2).expand({m, 1, 2});
  at::Tensor a = pts.gather(1, k2).squeeze(1), b = pts.gather(1, k2 + 1).squeeze(1);
  // scale_xy affects only the measured lengths; the point itself is interpolated in the original
  // coordinates.
  at::Tensor mid = a + t.unsqueeze(1) * (b - a);
  // A polyline without length, such as one with a single valid vertex, falls back to its first
  // slot.
  return at::where(total.gt(kEps).unsqueeze(1), mid, pts.select(1, 0));
}

at::Tensor gaussian_radius(const at::Tensor& height, const at::Tensor& width, double o) {
  at::Tensor h = height.to(at::kFloat), w = width.to(at::kFloat);
  at::Tensor b1 = h + w;
  at::Tensor c1 = w * h * (1.0 - o) / (1.0 + o);
  at::Tensor r1 = (b1 + at::sqrt((b1 * b1 - 4.0 * c1).clamp_min(0.0))) / 2.0;
  at::Tensor b2 = 2.0 * (h + w);
  at::Tensor c2 = (1.0 - o) * w * h;
  at::Tensor r2 = (b2 + at::sqrt((b2 * b2 - 16.0 * c2).clamp_min(0.0))) / 2.0;
  at::Tensor b3 = -2.0 * o * (h + w);
  at::Tensor c3 = (o - 1.0) * w * h;
  at::Tensor r3 = (b3 + at::sqrt((b3 * b3 - 16.0 * o * c3).clamp_min(0.0))) / 2.0;
  return at::minimum(at::minimum(r1, r2), r3);
}

DenseTargets build_dense_targets(const at::Tensor& points, const at::Tensor& valid, const at::Tensor& labels,
                                 const at::Tensor& batch_index, int64_t batch_size, int64_t num_classes, int64_t hc,
                                 int64_t wc, double min_overlap, int64_t min_radius) {
  const int64_t m = points.size(0);
  const at::Device device = points.device();
  at::Tensor pts = points.to(at::kFloat);
  at::Tensor v = as_mask(valid);
  at::Tensor cells = at::tensor({static_cast<float>(wc), static_cast<float>(hc)}, pts.options());
  DenseTargets out;
  // Lengths are measured in cells, because on a grid that is not square equal fractions of x and y
  // are different distances.
  out.center = arclength_midpoints(pts, v, cells);
  at::Tensor u = out.center * cells;
  at::Tensor ux = u.select(1, 0), uy = u.select(1, 1);
  // A centre at x = 1 would floor to wc, one past the grid. It is moved into the last cell, and
  // its subpixel value becomes 1.
  out.ci = at::floor(ux).to(at::kLong).clamp(0, wc - 1);
  out.cj = at::floor(uy).to(at::kLong).clamp(0, hc - 1);
  out.subpixel = at::stack({ux - out.ci, uy - out.cj}, 1).clamp(0.0, 1.0);
  out.offsets = pts - out.center.unsqueeze(1);
  at::Tensor heat = at::zeros({batch_size * num_classes, hc * wc}, pts.options());
  out.radius = at::zeros({m}, pts.options().dtype(at::kLong));
  if (m == 0) {
    out.heatmap = heat.view({batch_size, num_classes, hc, wc});
    return out;
  }
  // Box of the valid vertices in cells.
  const double inf = std::numeric_limits<double>::infinity();
  at::Tensor x = pts.select(2, 0), y = pts.select(2, 1);
  // Padding is replaced by infinities that cannot win the minimum or maximum. A row without valid
  // vertices ends up with hi below lo, which the clamp below turns into a box of size 0.
  at::Tensor lo_x = at::where(v, x, inf).amin(1) * static_cast<double>(wc);
  at::Tensor lo_y = at::where(v, y, inf).amin(1) * static_cast<double>(hc);
  at::Tensor hi_x = at::where(v, x, -inf).amax(1) * static_cast<double>(wc);
  at::Tensor hi_y = at::where(v, y, -inf).amax(1) * static_cast<double>(hc);
  at::Tensor width = (hi_x - lo_x).clamp_min(0.0), height = (hi_y - lo_y).clamp_min(0.0);
  at::Tensor r = gaussian_radius(height, width, min_overlap);
  // NaN (and infinity) only come from non-finite coordinates; the cap keeps
  // the integer conversion defined.
  r = at::nan_to_num(r, 0.0, 0.0, 0.0).floor().clamp_max(4.0e18);
  out.radius = r.to(at::kLong).clamp_min(min_radius);
  // The window of 2r + 1 cells spans six sigma: a radius of 1 gives 0.5.
  at::Tensor sigma = (2 * out.radius + 1).to(at::kFloat) / 6.0;

  // Splats are evaluated only inside their windows (clipped to the grid), so
  // memory follows the windows, not instances x cells; overlapping splats of
  // one map keep the element-wise maximum.
  at::Tensor ci_c = out.ci.cpu().contiguous(), cj_c = out.cj.cpu().contiguous();
  at::Tensor rad_c = out.radius.cpu().contiguous();
  at::Tensor den_c = (2.0 * sigma * sigma).cpu().contiguous();
  // The row is used as a raw offset into the heatmap, which is why the ranges of labels and
  // batch_index are preconditions. With 10 classes, image 1 and label 3 give row 12.
  at::Tensor row_c = (batch_index.to(at::kCPU, at::kLong) * num_classes + (labels.to(at::kCPU, at::kLong) - 1)).contiguous();
  const int64_t* ci_p = ci_c.data_ptr<int64_t>();
  const int64_t* cj_p = cj_c.data_ptr<int64_t>();
  const int64_t* rad_p = rad_c.data_ptr<int64_t>();
  const float* den_p = den_c.data_ptr<float>();
  const int64_t reach = std::max(hc, wc);
  int64_t total = 0;
  std::vector<int64_t> x0(m), x1(m), y0(m), y1(m);
  for (int64_t i = 0; i < m; ++i) {
    // Reaching further than the longer grid side adds no cells. Sigma still follows the uncapped
    // radius.
    const int64_t rr = std::min(rad_p[i], reach);
    x0[i] = std::max<int64_t>(0, ci_p[i] - rr);
    x1[i] = std::min<int64_t>(wc - 1, ci_p[i] + rr);
    y0[i] = std::max<int64_t>(0, cj_p[i] - rr);
    y1[i] = std::min<int64_t>(hc - 1, cj_p[i] + rr);
    total += (x1[i] - x0[i] + 1) * (y1[i] - y0[i] + 1);
  }
  at::Tensor expo = at::empty({total}, at::TensorOptions().dtype(at::kFloat));
  float* e = expo.data_ptr<float>();
  int64_t n = 0;
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t yy = y0[i]; yy <= y1[i]; ++yy) {
      const int64_t dy = yy - cj_p[i];
      for (int64_t xx = x0[i]; xx <= x1[i]; ++xx) {
        const int64_t dx = xx - ci_p[i];
        e[n++] = -static_cast<float>(dx * dx + dy * dy) / den_p[i];
      }
    }
  }
  // The centre cell has exponent 0 and becomes exactly 1, the value centernet_focal_loss
  // recognises as a positive.
  at::Tensor g = at::exp(expo);
  const float* gp = g.data_ptr<float>();
  // On the CPU heat_c is heat itself, so the splats are written in place; otherwise a CPU buffer
  // is filled and copied over once.
  at::Tensor heat_c = heat.is_cpu() ? heat : at::zeros(heat.sizes(), heat.options().device(at::kCPU));
  float* hp = heat_c.data_ptr<float>();
  const int64_t* row_p = row_c.data_ptr<int64_t>();
  // This pass must visit instances, rows and columns in the same order as the one that filled
  // expo, because the running n is the only link between a value and its cell.
  n = 0;
  for (int64_t i = 0; i < m; ++i) {
    float* map = hp + row_p[i] * hc * wc;
    for (int64_t yy = y0[i]; yy <= y1[i]; ++yy) {
      float* line = map + yy * wc;
      for (int64_t xx = x0[i]; xx <= x1[i]; ++xx, ++n) line[xx] = std::max(line[xx], gp[n]);
    }
  }
  if (!heat.is_cpu()) heat = heat_c.to(device);
  out.heatmap = heat.view({batch_size, num_classes, hc, wc});
  return out;
}

}  // namespace refcost
}  // namespace kd
