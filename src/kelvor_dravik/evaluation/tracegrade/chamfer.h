// Symmetric mean Chamfer distance between stacks of sampled polylines.
#pragma once
#include <cstddef>

namespace kd::tg {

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

}  // namespace kd::tg
