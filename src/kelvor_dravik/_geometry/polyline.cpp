#include "polyline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kd::geom {

void resample_dense(const double* pts, size_t n, size_t m, double* out) {
  if (m == 0) return;
  std::vector<double> cum(n, 0.0);
  for (size_t i = 1; i < n; ++i) {
    const double dx = pts[2 * i] - pts[2 * i - 2], dy = pts[2 * i + 1] - pts[2 * i - 1];
    cum[i] = cum[i - 1] + std::sqrt(dx * dx + dy * dy);
  }
  const double total = cum[n - 1];
  if (!std::isfinite(total)) {
    std::fill(out, out + 2 * m, std::numeric_limits<double>::quiet_NaN());
    return;
  }
  if (n == 1 || total <= 0.0 || m == 1) {
    for (size_t k = 0; k < m; ++k) {
      out[2 * k] = pts[0];
      out[2 * k + 1] = pts[1];
    }
    return;
  }
  const double step = total / static_cast<double>(m - 1);
  size_t seg = 0;  // current segment [seg, seg + 1]
  for (size_t k = 0; k + 1 < m; ++k) {
    const double t = static_cast<double>(k) * step;
    while (seg + 2 < n && cum[seg + 1] <= t) ++seg;
    const double len = cum[seg + 1] - cum[seg];
    const double f = len > 0.0 ? (t - cum[seg]) / len : 0.0;
    const double* a = pts + 2 * seg;
    out[2 * k] = a[0] + f * (a[2] - a[0]);
    out[2 * k + 1] = a[1] + f * (a[3] - a[1]);
  }
  out[2 * (m - 1)] = pts[2 * (n - 1)];
  out[2 * (m - 1) + 1] = pts[2 * (n - 1) + 1];
}

namespace {
inline double dist(const double* p, const double* q) {
  const double dx = p[0] - q[0], dy = p[1] - q[1];
  return std::sqrt(dx * dx + dy * dy);
}
inline double sq(const double* p, const double* q) {
  const double dx = p[0] - q[0], dy = p[1] - q[1];
  return dx * dx + dy * dy;
}
}  // namespace

double endpoint_error(const double* a, size_t na, const double* b, size_t nb) {
  const double* a0 = a;
  const double* a1 = a + 2 * (na - 1);
  const double* b0 = b;
  const double* b1 = b + 2 * (nb - 1);
  const double same = 0.5 * (dist(a0, b0) + dist(a1, b1));
  const double swapped = 0.5 * (dist(a0, b1) + dist(a1, b0));
  if (std::isnan(same) || std::isnan(swapped)) return std::numeric_limits<double>::quiet_NaN();
  return std::min(same, swapped);
}

double discrete_frechet(const double* a, size_t na, const double* b, size_t nb, bool reverse_b, double* row) {
  // Coupling table kept one row at a time, on squared distances (max and min
  // commute with the square root); NaN is carried through.
  auto bp = [&](size_t j) { return b + 2 * (reverse_b ? nb - 1 - j : j); };
  auto mx = [](double x, double y) { return (std::isnan(x) || x > y) ? x : y; };
  auto mn = [](double x, double y) { return (std::isnan(x) || x < y) ? x : y; };
  row[0] = sq(a, bp(0));
  for (size_t j = 1; j < nb; ++j) row[j] = mx(row[j - 1], sq(a, bp(j)));
  for (size_t i = 1; i < na; ++i) {
    const double* p = a + 2 * i;
    double diag = row[0];
    row[0] = mx(row[0], sq(p, bp(0)));
    for (size_t j = 1; j < nb; ++j) {
      const double up = row[j];
      row[j] = mx(mn(mn(up, diag), row[j - 1]), sq(p, bp(j)));
      diag = up;
    }
  }
  return std::sqrt(row[nb - 1]);
}

double frechet_dir_invariant(const double* a, size_t na, const double* b, size_t nb, size_t m) {
  std::vector<double> ra(2 * m), rb(2 * m), work(m);
  resample_dense(a, na, m, ra.data());
  resample_dense(b, nb, m, rb.data());
  const double fwd = discrete_frechet(ra.data(), m, rb.data(), m, false, work.data());
  const double bwd = discrete_frechet(ra.data(), m, rb.data(), m, true, work.data());
  if (std::isnan(fwd) || std::isnan(bwd)) return std::numeric_limits<double>::quiet_NaN();
  return std::min(fwd, bwd);
}

}  // namespace kd::geom
