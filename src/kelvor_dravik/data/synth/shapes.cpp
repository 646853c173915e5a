/*
 * Draws random polylines from one generator and returns them as n x 2 float64 arrays. make_line
 * picks the shape by vertex count: 2 gives a straight segment, 6 or more a curve, anything else a
 * walk. A curve passes through control points, their ordering, spline sampling and the caller's
 * simplify. The generator is the shared state: adding, dropping or reordering a draw shifts the
 * values that later draws receive.
 */
#include "shapes.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>

#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyobj.h"

namespace kd {
namespace synth {

namespace {
constexpr double kPi = 3.141592653589793;
constexpr int kStraightAttempts = 64;
constexpr double kLeastSegment = 40.0;
constexpr size_t kDenseSamples = 40;
}  // namespace

// For size 100 the range is -15 to 115 when lines may leave the canvas, and 6 to 94 otherwise.
std::pair<double, double> sample_range(double size, bool allow_exit) {
  if (allow_exit) return {-0.15 * size, 1.15 * size};
  return {0.06 * size, 0.94 * size};
}

std::vector<double> catmull_rom(const double* ctrl, size_t m, size_t n) {
  std::vector<double> out(n * 2, 0.0);
  if (n == 0 || m == 0) return out;
  // Parameters as numpy.linspace(0, stop, n) spaces them: k * step, the last
  // exactly `stop`.
  auto param = [n](size_t k, double stop) {
    // A lone sample sits at 0 and returns before the division by n - 1, which would be zero.
    if (n == 1) return 0.0;
    if (k == n - 1) return stop;
    const double step = stop / static_cast<double>(n - 1);
    return static_cast<double>(k) * step + 0.0;
  };
  if (m == 1) {
    for (size_t k = 0; k < n; ++k) {
      out[2 * k] = ctrl[0];
      out[2 * k + 1] = ctrl[1];
    }
    return out;
  }
  if (m == 2) {
    for (size_t k = 0; k < n; ++k) {
      const double t = param(k, 1.0);
      for (int c = 0; c < 2; ++c) out[2 * k + c] = ctrl[c] * (1.0 - t) + ctrl[2 + c] * t;
    }
    return out;
  }
  // Extended list: first and last control point repeated once.
  std::vector<double> P((m + 2) * 2);
  // P[0] and P[m + 1] are the repeated ends and P[1..m] the control points, so the first and last
  // segments also have four neighbours.
  std::memcpy(P.data(), ctrl, 2 * sizeof(double));
  std::memcpy(P.data() + 2, ctrl, 2 * m * sizeof(double));
  std::memcpy(P.data() + 2 * (m + 1), ctrl + 2 * (m - 1), 2 * sizeof(double));
  const double stop = static_cast<double>(m - 1);
  for (size_t k = 0; k < n; ++k) {
    const double t = param(k, stop);
    size_t s = static_cast<size_t>(std::floor(t));
    // The last sample has t == m - 1, one past the last segment. With m = 4, t = 3 gives s = 3,
    // pulled back to 2; then u = 1 and the formula yields p2 = P[4], the last control point.
    // Unclamped, p3 would be read beyond P.
    if (s > m - 2) s = m - 2;
    const double u = t - static_cast<double>(s);
    for (int c = 0; c < 2; ++c) {
      const double p0 = P[2 * s + c], p1 = P[2 * (s + 1) + c], p2 = P[2 * (s + 2) + c], p3 = P[2 * (s + 3) + c];
      const double a = 2 * p1;
      const double b = (-p0 + p2) * u;
      const double cc = (2 * p0 - 5 * p1 + 4 * p2 - p3) * u * u;
      const double d = (-p0 + 3 * p1 - 3 * p2 + p3) * u * u * u;
      out[2 * k + c] = 0.5 * (a + b + cc + d);
    }
  }
  return out;
}

void order_by_projection(double* pts, size_t m, double dx, double dy) {
  std::vector<double> key(m);
  std::vector<size_t> idx(m);
  for (size_t i = 0; i < m; ++i) {
    key[i] = pts[2 * i] * dx + pts[2 * i + 1] * dy;
    idx[i] = i;
  }
  // NumPy's less-than for floats: NaN sorts last.
  auto less = [](double a, double b) { return a < b || (b != b && a == a); };
  for (size_t i = 1; i < m; ++i) {
    size_t v = idx[i];
    size_t j = i;
    while (j > 0 && less(key[v], key[idx[j - 1]])) {
      idx[j] = idx[j - 1];
      --j;
    }
    idx[j] = v;
  }
  std::vector<double> copy(pts, pts + 2 * m);
  for (size_t i = 0; i < m; ++i) {
    pts[2 * i] = copy[2 * idx[i]];
    pts[2 * i + 1] = copy[2 * idx[i] + 1];
  }
}

py::object points_array(const double* xy, size_t n) {
  py::array_t<double> a({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(2)});
  if (n) std::memcpy(a.mutable_data(), xy, n * 2 * sizeof(double));
  return std::move(a);
}

py::object straight(Draws& rng, double size, bool allow_exit) {
  const auto [lo, hi] = sample_range(size, allow_exit);
  double pq[4];
  for (int attempt = 0; attempt < kStraightAttempts; ++attempt) {
    rng.uniform(lo, hi, pq, 2);
    rng.uniform(lo, hi, pq + 2, 2);
    const double dx = pq[2] - pq[0], dy = pq[3] - pq[1];
    if (std::sqrt(dx * dx + dy * dy) >= kLeastSegment) return points_array(pq, 2);
  }
  // Reached when all attempts came out too short. On a small canvas that is certain: size 30
  // without exit spans 26.4 a side, so even this diagonal is about 37.3, below kLeastSegment.
  const double diag[4] = {lo, lo, hi, hi};
  return points_array(diag, 2);
}

py::object walk(Draws& rng, double size, bool allow_exit) {
  const auto [lo, hi] = sample_range(size, allow_exit);
  const int64_t n = rng.integers(3, 6);
  double heading = rng.uniform(0.0, 2 * kPi);
  std::vector<double> pts(2 * static_cast<size_t>(n));
  rng.uniform(lo, hi, pts.data(), 2);
  for (int64_t k = 1; k < n; ++k) {
    heading = heading + rng.uniform(-kPi / 3, kPi / 3);
    const double step = rng.uniform(30.0, 90.0);
    double x = pts[2 * (k - 1)] + step * std::cos(heading);
    double y = pts[2 * (k - 1) + 1] + step * std::sin(heading);
    // Clamping can shorten a step below 30, even to zero at a corner; the heading carries on
    // unchanged.
    if (!allow_exit) {
      x = std::min(std::max(x, lo), hi);
      y = std::min(std::max(y, lo), hi);
    }
    pts[2 * k] = x;
    pts[2 * k + 1] = y;
  }
  return points_array(pts.data(), static_cast<size_t>(n));
}

py::object curve(Draws& rng, double size, double n_points, bool allow_exit, py::handle simplify) {
  const auto [lo, hi] = sample_range(size, allow_exit);
  const int64_t m = rng.integers(3, 7);
  std::vector<double> ctrl(2 * static_cast<size_t>(m));
  rng.uniform(lo, hi, ctrl.data(), ctrl.size());
  const double theta = rng.uniform(0.0, kPi);
  // Sorting along one random direction keeps the control points from doubling back on that axis.
  order_by_projection(ctrl.data(), static_cast<size_t>(m), std::cos(theta), std::sin(theta));
  std::vector<double> dense_xy = catmull_rom(ctrl.data(), static_cast<size_t>(m), kDenseSamples);
  py::object dense = points_array(dense_xy.data(), kDenseSamples);
  double tol = 0.5;
  py::object shape = simplify(dense, tol);
  auto count = [](py::handle a) {
    Py_ssize_t n = PyObject_Length(a.ptr());
    if (n < 0) raise_pending();
    return static_cast<double>(n);
  };
  // Each pass simplifies the dense samples afresh, so errors do not add up. The tolerance grows
  // 0.5, 0.75, 1.125 and so on, and after at most 12 passes reaches about 64.9 and stops; the
  // shape may then still have more than n_points vertices.
  while (count(shape) > n_points && tol < 64.0) {
    tol *= 1.5;
    shape = simplify(dense, tol);
  }
  return shape;
}

py::object make_line(Draws& rng, py::handle n_points, double size, bool allow_exit, py::handle simplify) {
  static py::handle two = py::int_(2).release();
  static py::handle six = py::int_(6).release();
  // Compared as Python numbers, so 2.0 counts as 2.
  if (rich_compare(n_points, two, Py_EQ)) return straight(rng, size, allow_exit);
  if (rich_compare(n_points, six, Py_GE)) return curve(rng, size, to_float(n_points), allow_exit, simplify);
  return walk(rng, size, allow_exit);
}

}  // namespace synth
}  // namespace kd
