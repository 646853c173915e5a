// Symmetric mean Chamfer distance between stacks of sampled polylines.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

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

// ----------------------------------------------------------- stacks
// The checks below throw std::invalid_argument with the message a caller
// shows as it stands.

// An array of doubles and its shape (C order).
struct Block {
  const double* data;
  std::vector<size_t> shape;
};

// Resampled lines stacked along a new first axis: (L, S, 2) when well formed.
struct Stack {
  std::vector<double> xy;
  std::vector<size_t> shape;
};

// The shape of `parts` (at least one) stacked along a new first axis; they
// must all have one shape.  stack_blocks copies them into `out`, in order.
std::vector<size_t> stacked_shape(const std::vector<Block>& parts);
void stack_blocks(const std::vector<Block>& parts, double* out);

// Refuses a stack that is not (L, S, 2).
void check_stack(const std::vector<size_t>& shape);

// The lines of an (L, S, 2) stack at `data`, each of S >= 1 vertices.
std::vector<LineView> stack_views(const double* data, const std::vector<size_t>& shape);

// One line given on its own: an empty array is a line without vertices,
// anything else must be S x 2 with S >= 1.
LineView line_view(const double* data, const std::vector<size_t>& shape);

// The (P, G) distances between two stacks, all zero when either is empty;
// with a finite `limit`, as chamfer_matrix_within.
std::vector<double> chamfer_stacks(const Stack& a, const Stack& b, double limit);

}  // namespace kd::tracegrade
