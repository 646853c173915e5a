// Symmetric mean Chamfer distance between stacks of sampled polylines.
#pragma once
#include <cstddef>

namespace kd::tracegrade {

// One line of S vertices, interleaved (x, y).
struct LineView {
  const double* pts;
  size_t n;
};

// Distance between two lines: 0.5 * (mean over a's vertices of the distance
// to the nearest vertex of b + the same from b to a).  A non-finite
// coordinate in either line follows the element-wise definition (NaN passes
// through minima and means).  Both lines need at least one vertex.
double chamfer_pair(const LineView& a, const LineView& b);

// out[i * nb + g] = chamfer_pair(a[i], b[g]) for every pair.
void chamfer_matrix(const LineView* a, size_t na, const LineView* b, size_t nb, double* out);

// As chamfer_matrix, but a pair whose distance certainly exceeds `limit`
// (the gap between the bounding boxes of the two lines is larger) gets +inf
// without being computed.  Every entry at or below `limit` is the exact
// distance; entries above it are exact or +inf.
void chamfer_matrix_within(const LineView* a, size_t na, const LineView* b, size_t nb, double limit, double* out);

}  // namespace kd::tracegrade
