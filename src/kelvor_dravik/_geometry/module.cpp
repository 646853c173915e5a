// kelvor_dravik._geometry: the dense polyline functions of the geometry
// module (re-exported by kelvor_dravik.geometry).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "kd/convert.h"
#include "kd/errors.h"
#include "polyline.h"

namespace py = pybind11;
using Arr = py::array_t<double, py::array::c_style | py::array::forcecast>;

namespace {

// The vertex array of `line` (n x 2 float64, n may be 0).
Arr vertices(const char* fn, const char* what, py::handle line, size_t* n) {
  Arr a = Arr::ensure(line);
  if (!a) {
    // Let NumPy report why the value is no number array.
    a = Arr(py::reinterpret_borrow<py::object>(line));
  }
  if (a.size() == 0) {
    *n = 0;
    return a;
  }
  if (a.ndim() != 2 || a.shape(1) != 2)
    kd::raise_value_error(std::string(fn) + ": " + what + " must be an n x 2 array of (x, y) vertices, got shape " +
                          kd::repr_text(a.attr("shape")));
  *n = static_cast<size_t>(a.shape(0));
  return a;
}

size_t sample_count(const char* fn, py::handle v) {
  const int64_t m = kd::to_int64(v);
  if (m < 1) kd::raise_value_error(std::string(fn) + ": n_samples must be at least 1, got " + std::to_string(m));
  return static_cast<size_t>(m);
}

}  // namespace

PYBIND11_MODULE(_geometry, m) {
  m.doc() = "Dense polyline geometry: arc-length resampling, endpoint error, Frechet distance.";

  m.def(
      "resample_dense",
      [](py::object line, py::object n_samples) {
        size_t n = 0;
        Arr a = vertices("resample_dense", "line", line, &n);
        const size_t ms = sample_count("resample_dense", n_samples);
        if (n == 0) kd::raise_value_error("resample_dense: line has no vertices");
        Arr out({static_cast<py::ssize_t>(ms), static_cast<py::ssize_t>(2)});
        kd::geom::resample_dense(a.data(), n, ms, out.mutable_data());
        return out;
      },
      py::arg("line"), py::arg("n_samples"),
      "The line resampled to n_samples vertices spaced evenly by arc length, shape (n_samples, 2).");

  m.def(
      "dedupe_vertices",
      [](py::object points, double eps) {
        size_t n = 0;
        Arr a = vertices("dedupe", "points", points, &n);
        std::vector<size_t> keep(n);
        const size_t k = kd::geom::dedupe_indices(a.data(), n, eps, keep.data());
        Arr out({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(2)});
        double* o = out.mutable_data();
        const double* p = a.data();
        for (size_t i = 0; i < k; ++i) {
          o[2 * i] = p[2 * keep[i]];
          o[2 * i + 1] = p[2 * keep[i] + 1];
        }
        return out;
      },
      py::arg("points"), py::arg("eps"),
      "A new n x 2 array of the vertices left after dropping each vertex within eps of the last kept one.");

  m.def(
      "endpoint_error",
      [](py::object pred_pts, py::object gt_pts) {
        size_t na = 0, nb = 0;
        Arr a = vertices("endpoint_error", "pred_pts", pred_pts, &na);
        Arr b = vertices("endpoint_error", "gt_pts", gt_pts, &nb);
        if (na == 0 || nb == 0) kd::raise_value_error("endpoint_error: both lines need at least one vertex");
        return kd::geom::endpoint_error(a.data(), na, b.data(), nb);
      },
      py::arg("pred_pts"), py::arg("gt_pts"),
      "Mean distance of the endpoint pairs under the better of the two pairings (direction-invariant).");

  m.def(
      "frechet_dir_invariant",
      [](py::object pred_pts, py::object gt_pts, py::object n_samples) {
        size_t na = 0, nb = 0;
        Arr a = vertices("frechet_dir_invariant", "pred_pts", pred_pts, &na);
        Arr b = vertices("frechet_dir_invariant", "gt_pts", gt_pts, &nb);
        const size_t ms = sample_count("frechet_dir_invariant", n_samples);
        if (na == 0 || nb == 0) kd::raise_value_error("frechet_dir_invariant: both lines need at least one vertex");
        return kd::geom::frechet_dir_invariant(a.data(), na, b.data(), nb, ms);
      },
      py::arg("pred_pts"), py::arg("gt_pts"), py::arg("n_samples") = 100,
      "Discrete Frechet distance of the two lines resampled to n_samples vertices, the smaller of the two "
      "directions of gt_pts.");
}
