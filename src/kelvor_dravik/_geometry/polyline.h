// Polyline kernels on plain arrays: vertices are interleaved (x, y) doubles.
#pragma once
#include <cstddef>

namespace kd::geom {

// Resamples the n-vertex line `pts` to `m` vertices spaced evenly along its
// arc length, first and last vertex kept exactly.  A line of one vertex, or
// of zero length, gives m copies of its first vertex; a line whose length is
// not finite gives NaN everywhere.  `n` must be at least 1.
void resample_dense(const double* pts, size_t n, size_t m, double* out);

// Indices of the vertices kept when every vertex closer than `eps` to the last
// kept one (or not comparable: NaN) is dropped; vertex 0 is always kept.
// Writes the kept count of indices to `keep` (room for n) and returns it.
size_t dedupe_indices(const double* pts, size_t n, double eps, size_t* keep);

// Mean distance of the two endpoint pairs, taking the better of the two
// pairings (first-first/last-last or first-last/last-first), so reversing
// either line leaves it unchanged.  Both lines need at least one vertex.
double endpoint_error(const double* a, size_t na, const double* b, size_t nb);

// Discrete Frechet distance between two sampled lines, `b` read forward
// (reverse_b false) or backward.  `work` holds at least nb doubles.
double discrete_frechet(const double* a, size_t na, const double* b, size_t nb, bool reverse_b, double* work);

// Both lines resampled to m vertices, then the smaller discrete Frechet
// distance of `b` taken forward and backward.
double frechet_dir_invariant(const double* a, size_t na, const double* b, size_t nb, size_t m);

}  // namespace kd::geom
