// Shapes of synthetic lines: straight segments, Catmull-Rom curves and random
// walks, drawn from one image's generator in a fixed order.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "draws.h"

namespace kd {
namespace synth {
namespace py = pybind11;

// Plain kernels (no Python types).

// (lo, hi) of the square the shapes draw their points in.
std::pair<double, double> sample_range(double size, bool allow_exit);
// n samples of the uniform Catmull-Rom spline through m control points
// (ctrl holds m (x, y) pairs); n * 2 values.  m == 2 gives the straight
// interpolation, m < 2 repeats the single point (or gives zeros).
std::vector<double> catmull_rom(const double* ctrl, size_t m, size_t n);
// Reorders m (x, y) pairs in place by ascending projection on (dx, dy), with
// NumPy's default argsort for so few values (a stable insertion sort).
void order_by_projection(double* pts, size_t m, double dx, double dy);

// Shapes, each returning an n x 2 float64 array.
py::object straight(Draws& rng, double size, bool allow_exit);
py::object walk(Draws& rng, double size, bool allow_exit);
// `simplify` is the geometry module's simplify(points, tol); `n_points` the
// class's vertex count.
py::object curve(Draws& rng, double size, double n_points, bool allow_exit, py::handle simplify);
// The shape for a class of `n_points` vertices (a Python number).
py::object make_line(Draws& rng, py::handle n_points, double size, bool allow_exit, py::handle simplify);

// A new n x 2 float64 array holding `xy`.
py::object points_array(const double* xy, size_t n);

}  // namespace synth
}  // namespace kd
