// kelvor_dravik._geometry: the polyline functions of the geometry module
// (re-exported by kelvor_dravik.geometry), bound over kd/geom.h.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/geom.h"

namespace py = pybind11;
using Arr = py::array_t<double, py::array::c_style | py::array::forcecast>;
namespace geom = kd::geom;

namespace {

// The vertex array of `line` (n x 2 float64, n may be 0), viewed as a path.
Arr vertices(const char* fn, const char* what, py::handle line, geom::Path* path) {
  // ensure shares the input's memory when that already is a C-ordered float64 array and makes a
  // converted copy otherwise. On failure it clears the Python error and yields a null handle, so
  // the constructor below has to repeat the conversion to raise it.
  Arr a = Arr::ensure(line);
  if (!a) {
    // Let NumPy report why the value is no number array.
    a = Arr(py::reinterpret_borrow<py::object>(line));
  }
  // Emptiness is tested before the shape, since an empty list arrives with shape (0,) and would
  // fail the two-dimensional test. An array without elements passes whatever its shape, 0 x 5
  // included, and gives a path of zero vertices.
  if (a.size() == 0) {
    *path = geom::Path(nullptr, 0);
    return a;
  }
  // The dimension count goes first because shape(1) raises an index error of its own on a flat
  // array. Four numbers in a row, shape (4,), are refused here and not read as two vertices.
  if (a.ndim() != 2 || a.shape(1) != 2)
    kd::raise_value_error(std::string(fn) + ": " + what + " must be an n x 2 array of (x, y) vertices, got shape " +
                          kd::repr_text(a.attr("shape")));
  *path = geom::Path(a.data(), static_cast<size_t>(a.shape(0)));
  // The path only borrows this array's memory. When a list was converted, this is the sole
  // reference to the copy, so the caller must hold it until the last read of the path; that is why
  // the bindings keep array locals they never mention again.
  return a;
}

size_t sample_count(const char* fn, const char* what, py::handle v) {
  const int64_t m = kd::to_int64(v);
  // Tested while still signed: cast first, -1 would become the largest size_t and pass for a valid
  // count.
  if (m < 1)
    kd::raise_value_error(std::string(fn) + ": " + what + " must be at least 1, got " + std::to_string(m));
  return static_cast<size_t>(m);
}

// The memory is not initialised, so the caller has to write all 2 * n doubles before Python sees
// the array.
Arr new_points(size_t n) { return Arr({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(2)}); }

// Copies interleaved x, y values into an array independent of the vector. The length must be even,
// as rows are counted by halving it: six doubles make three rows.
Arr to_array(const std::vector<double>& xy) {
  Arr out = new_points(xy.size() / 2);
  std::copy(xy.begin(), xy.end(), out.mutable_data());
  return out;
}

// Braces evaluate left to right, so with several bad bounds the exception concerns the first of
// x0, y0, x1, y1. The bounds are passed on as given, with no swap when x0 exceeds x1.
geom::Box box_of(py::handle x0, py::handle y0, py::handle x1, py::handle y1) {
  return geom::Box{kd::to_float(x0), kd::to_float(y0), kd::to_float(x1), kd::to_float(y1)};
}

// The nine entries go out row by row into the C-ordered result, so t.m[2] lands at row 0, column
// 2.
py::array_t<double> matrix_array(const geom::Affine& t) {
  py::array_t<double> out({3, 3});
  std::copy(t.m, t.m + 9, out.mutable_data());
  return out;
}

// A 3 x 3 or 2 x 3 (affine) matrix.
geom::Affine matrix_of(const char* fn, py::handle matrix) {
  Arr a = Arr::ensure(matrix);
  if (!a) a = Arr(py::reinterpret_borrow<py::object>(matrix));
  // The copy below relies on a.size() alone, and this test limits it to 6 or 9 values, within the
  // nine that t.m holds.
  if (a.ndim() != 2 || a.shape(1) != 3 || (a.shape(0) != 2 && a.shape(0) != 3))
    kd::raise_value_error(std::string(fn) + ": matrix must be a 3 x 3 or 2 x 3 array, got shape " +
                          kd::repr_text(a.attr("shape")));
  geom::Affine t;
  // A 2 x 3 input overwrites t.m[0] to t.m[5] only; the last row stays as the construction of t
  // left it.
  std::copy(a.data(), a.data() + a.size(), t.m);
  return t;
}

// The two resampling bindings: vertices, then the sample count, then the kernel.
Arr resampled(const char* fn, const char* what, py::handle line, const char* count_name, py::handle count,
              void (*kernel)(geom::Path, size_t, double*)) {
  geom::Path p;
  Arr a = vertices(fn, what, line, &p);  // keeps the vertices alive while the kernel reads them
  // The order decides which error a call with several bad arguments gets: an empty line with a
  // count of 0 is told about the count.
  const size_t ms = sample_count(fn, count_name, count);
  if (p.empty()) kd::raise_value_error(std::string(fn) + ": " + what + " has no vertices");
  // Allocated after the checks, so a refused call makes no output. The kernel gets room for
  // exactly ms vertices.
  Arr out = new_points(ms);
  kernel(p, ms, out.mutable_data());
  return out;
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() = "Polyline geometry: de-duplication, arc length, resampling, canonical order, simplification, "
            "clipping to a box, border tests, endpoint error, Frechet distance, affine maps.";

  m.def(
      "resample_dense",
      [](py::object line, py::object n_samples) {
        return resampled("resample_dense", "line", line, "n_samples", n_samples, geom::resample_dense);
      },
      py::arg("line"), py::arg("n_samples"),
      "The line resampled to n_samples vertices spaced evenly by arc length, shape (n_samples, 2).");

  m.def(
      "resample_by_arclength",
      [](py::object points, py::object n) {
        return resampled("resample_by_arclength", "points", points, "n", n, geom::resample_by_arclength);
      },
      py::arg("points"), py::arg("n"),
      "n vertices placed evenly along the path by arc length, first and last vertex kept, shape (n, 2).");

  m.def(
      "dedupe_vertices",
      [](py::object points, double eps) {
        geom::Path p;
        Arr a = vertices("dedupe", "points", points, &p);
        // eps is declared as a double, so pybind11 converts it before this body runs, and an
        // unusable eps is reported before the points are looked at.
        return to_array(geom::dedupe(p, eps));
      },
      py::arg("points"), py::arg("eps"),
      "A new n x 2 array of the vertices left after dropping each vertex within eps of the last kept one.");

  m.def(
      "arc_length",
      [](py::object points) {
        geom::Path p;
        Arr a = vertices("arc_length", "points", points, &p);
        return geom::arc_length(p);
      },
      py::arg("points"), "The path length: the sum of its segment lengths (0.0 below two vertices).");

  m.def(
      "canonicalize",
      [](py::object points) {
        geom::Path p;
        Arr a = vertices("canonicalize", "points", points, &p);
        // Reordering keeps the vertex count, so the output is sized from the input; no vertices
        // give a 0 x 2 array.
        Arr out = new_points(p.n);
        geom::canonicalize(p, out.mutable_data());
        return out;
      },
      py::arg("points"),
      "The vertices in canonical order: from the end with the smaller x (then the smaller y) to the other; "
      "a new n x 2 array.");

  m.def(
      "simplify",
      [](py::object points, py::object tol) {
        geom::Path p;
        Arr a = vertices("simplify", "points", points, &p);
        return to_array(geom::simplify(p, kd::to_float(tol)));
      },
      py::arg("points"), py::arg("tol"),
      "Douglas-Peucker simplification with tolerance tol pixels; the first and last vertex are kept.");

  m.def(
      "clip_to_box",
      [](py::object points, py::object x0, py::object y0, py::object x1, py::object y1) {
        geom::Path p;
        Arr a = vertices("clip_to_box", "points", points, &p);
        const auto pieces = geom::clip_to_box(p, box_of(x0, y0, x1, y1));
        py::list out;
        // The number of pieces and their lengths are known only after clipping, so each piece is
        // copied into an array of its own.
        for (const auto& piece : pieces) out.append(to_array(piece));
        return out;
      },
      py::arg("points"), py::arg("x0"), py::arg("y0"), py::arg("x1"), py::arg("y1"),
      "The pieces of the path inside the box [x0, x1] x [y0, y1], in path order, each an n x 2 array whose "
      "ends lie exactly on the border where the path crosses it; an empty list when nothing is inside.");

  m.def(
      "touches_border",
      [](py::object points, py::object x0, py::object y0, py::object x1, py::object y1, py::object eps) {
        geom::Path p;
        Arr a = vertices("touches_border", "points", points, &p);
        const auto r = geom::touches_border(p, box_of(x0, y0, x1, y1), kd::to_float(eps));
        return py::make_tuple(py::bool_(r.first), py::bool_(r.second));
      },
      py::arg("points"), py::arg("x0"), py::arg("y0"), py::arg("x1"), py::arg("y1"), py::arg("eps") = 1e-6,
      "(first vertex on the box border, last vertex on the border), each within eps.");

  m.def(
      "endpoint_error",
      [](py::object pred_pts, py::object gt_pts) {
        geom::Path a, b;
        Arr aa = vertices("endpoint_error", "pred_pts", pred_pts, &a);
        Arr bb = vertices("endpoint_error", "gt_pts", gt_pts, &b);
        // An empty line has no first or last vertex to pair, and vertices lets it through, so it
        // is refused here.
        if (a.empty() || b.empty()) kd::raise_value_error("endpoint_error: both lines need at least one vertex");
        return geom::endpoint_error(a, b);
      },
      py::arg("pred_pts"), py::arg("gt_pts"),
      "Mean distance of the endpoint pairs under the better of the two pairings (direction-invariant).");

  m.def(
      "frechet_dir_invariant",
      [](py::object pred_pts, py::object gt_pts, py::object n_samples) {
        geom::Path a, b;
        Arr aa = vertices("frechet_dir_invariant", "pred_pts", pred_pts, &a);
        Arr bb = vertices("frechet_dir_invariant", "gt_pts", gt_pts, &b);
        const size_t ms = sample_count("frechet_dir_invariant", "n_samples", n_samples);
        if (a.empty() || b.empty())
          kd::raise_value_error("frechet_dir_invariant: both lines need at least one vertex");
        return geom::frechet_dir_invariant(a, b, ms);
      },
      py::arg("pred_pts"), py::arg("gt_pts"), py::arg("n_samples") = 100,
      "Discrete Frechet distance of the two lines resampled to n_samples vertices, the smaller of the two "
      "directions of gt_pts.");

  m.def(
      "affine_translate",
      [](py::object x0, py::object y0) { return matrix_array(geom::affine_translate(kd::to_float(x0), kd::to_float(y0))); },
      py::arg("x0"), py::arg("y0"), "The 3 x 3 float64 matrix of the translation by (x0, y0).");

  m.def(
      "transform_points",
      [](py::object points, py::object matrix) {
        geom::Path p;
        Arr a = vertices("transform_points", "points", points, &p);
        const geom::Affine t = matrix_of("transform_points", matrix);
        // The result gets its own memory because the path may point straight into the caller's
        // array, which must not change.
        Arr out = new_points(p.n);
        geom::transform_points(p, t, out.mutable_data());
        return out;
      },
      py::arg("points"), py::arg("matrix"),
      "The vertices mapped through a 3 x 3 (or 2 x 3 affine) matrix acting on (x, y, 1), n x 2 float64.");
}
