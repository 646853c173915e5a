// Polyline geometry on plain arrays, free of Python types.
//
// A path is a read-only view of n vertices stored as interleaved (x, y)
// doubles (an n x 2 C-ordered float64 array), vertices in path order.  Results
// are written to caller storage or returned as interleaved vectors.
#pragma once
#include <cstddef>
#include <utility>
#include <vector>

namespace kd::geom {

// A view of n vertices: xy[2 * i] is x of vertex i, xy[2 * i + 1] its y.
struct Path {
  const double* xy = nullptr;
  size_t n = 0;
  Path() = default;
  Path(const double* p, size_t count) : xy(p), n(count) {}
  Path(const std::vector<double>& v) : xy(v.data()), n(v.size() / 2) {}  // NOLINT: implicit on purpose
  double x(size_t i) const { return xy[2 * i]; }
  double y(size_t i) const { return xy[2 * i + 1]; }
  bool empty() const { return n == 0; }
};

// An axis-aligned box [x0, x1] x [y0, y1], border included.
struct Box {
  double x0, y0, x1, y1;
};

// ---- vertices ---------------------------------------------------------------

// Indices of the vertices kept when every vertex within `eps` of the last kept
// one (or not comparable: NaN) is dropped; vertex 0 is always kept.  Writes the
// kept indices to `keep` (room for n) and returns their count.
size_t dedupe_indices(Path p, double eps, size_t* keep);
// The kept vertices themselves.
std::vector<double> dedupe(Path p, double eps);

// Sum of the segment lengths; repeated vertices add nothing; 0 for fewer than
// two vertices.
double arc_length(Path p);

// ---- resampling -------------------------------------------------------------

// `m` vertices spaced evenly along the arc length of `p`, first and last vertex
// kept exactly.  A path of one vertex, or of zero length, gives m copies of its
// first vertex; a path whose length is not finite gives NaN everywhere.
// `p.n` must be at least 1; `out` holds 2 * m doubles.
void resample_dense(Path p, size_t m, double* out);
// The same rule: n vertices placed along the path by arc length.
inline void resample_by_arclength(Path p, size_t m, double* out) { resample_dense(p, m, out); }

// ---- order ------------------------------------------------------------------

// Whether the canonical order of `p` is its reverse.  The canonical order runs
// from the lexicographically smaller end (x first, then y) to the larger: a
// path whose last vertex has the smaller x, or the same x and the smaller y,
// is reversed.  A path with equal ends, or with fewer than two vertices, keeps
// its order.
bool canonical_is_reversed(Path p);
// `p` in canonical order, written to `out` (2 * n doubles; may not alias).
void canonicalize(Path p, double* out);

// ---- simplification ---------------------------------------------------------

// Douglas-Peucker: indices (ascending) of the vertices kept with tolerance
// `tol` pixels, distances measured to the chord segment.  The first and the
// last vertex are always kept; a vertex is kept when it lies farther than
// `tol` from the chord of its span.
std::vector<size_t> simplify_indices(Path p, double tol);
std::vector<double> simplify(Path p, double tol);

// ---- box --------------------------------------------------------------------

// The pieces of `p` inside `box` (border included), in path order, each as
// interleaved vertices.  Where the path crosses the border, the piece ends on
// it exactly (the crossed coordinate equals the border value).  A piece has at
// least two vertices, except the single vertex of a one-vertex path inside the
// box; a path that only touches the border at one point, or lies outside,
// gives nothing.  Vertices with NaN are outside.  An empty box (x1 < x0 or
// y1 < y0) holds nothing.
std::vector<std::vector<double>> clip_to_box(Path p, const Box& box);

// Whether the vertex (x, y) lies on the border of `box`, within `eps`: inside
// the box grown by eps and within eps of one of its four sides.
bool on_border(double x, double y, const Box& box, double eps);
// (first vertex on the border, last vertex on the border); (false, false) for
// an empty path.
std::pair<bool, bool> touches_border(Path p, const Box& box, double eps);

// ---- distances --------------------------------------------------------------

// Mean distance of the two endpoint pairs under the better of the two pairings
// (first-first/last-last or first-last/last-first), so reversing either path
// leaves it unchanged.  Both paths need at least one vertex.
double endpoint_error(Path a, Path b);
// Both paths resampled to m vertices, then the smaller discrete Frechet
// distance of `b` taken forward and backward.  Both need at least one vertex.
double frechet_dir_invariant(Path a, Path b, size_t m);

// ---- affine maps ------------------------------------------------------------
//
// A map is a row-major 3 x 3 matrix [a b c; d e f; g h i] taking (x, y) to
// ((a x + b y + c) / w, (d x + e y + f) / w) with w = g x + h y + i; affine maps
// have the last row (0, 0, 1), so w is 1.

struct Affine {
  double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
};
Affine affine_translate(double x0, double y0);
Affine affine_scale(double sx, double sy);
// The map that applies `second` after `first`.
Affine affine_compose(const Affine& second, const Affine& first);
// Every vertex of `p` through `t`, written to `out` (2 * n doubles; may alias
// p.xy).
void transform_points(Path p, const Affine& t, double* out);

}  // namespace kd::geom
