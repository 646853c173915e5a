/*
 * Resamples, compares and thins polylines given as raw pointers to interleaved x, y doubles. The
 * direction-invariant Frechet distance first brings both lines to m vertices through the
 * arc-length resampler, then fills its coupling tables one row at a time. Nothing is kept between
 * calls, and results longer than one number go to buffers the caller has sized. NaN input is
 * tested for explicitly where min and max could hide it.
 */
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
  // Reads the last entry, hence the need for at least one vertex.
  const double total = cum[n - 1];
  // One NaN or infinite coordinate spoils the running sum from there on, so testing the total
  // covers the whole line.
  if (!std::isfinite(total)) {
    std::fill(out, out + 2 * m, std::numeric_limits<double>::quiet_NaN());
    return;
  }
  // m == 1 has to leave here too, since the step below divides by m - 1.
  if (n == 1 || total <= 0.0 || m == 1) {
    for (size_t k = 0; k < m; ++k) {
      out[2 * k] = pts[0];
      out[2 * k + 1] = pts[1];
    }
    return;
  }
  // Vertices at x = 0, 3, 4 with m = 3 give cum 0, 3, 4 and step 2, so the samples lie at x = 0,
  // 2, 4.
  const double step = total / static_cast<double>(m - 1);
  // Never moves back, because t only grows; the whole walk costs about n + m steps. Its bound
  // keeps seg + 1 a valid vertex even if t is rounded up.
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
  // Copied, not interpolated, so rounding in step cannot shift the end.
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
  // With both first vertices at x = infinity, same is NaN but swapped may be infinite, and
  // std::min would then answer by argument order.
  if (std::isnan(same) || std::isnan(swapped)) return std::numeric_limits<double>::quiet_NaN();
  return std::min(same, swapped);
}

double discrete_frechet(const double* a, size_t na, const double* b, size_t nb, bool reverse_b, double* row) {
  // Coupling table kept one row at a time, on squared distances (max and min
  // commute with the square root).
  for (size_t i = 0; i < 2 * na; ++i)
    if (std::isnan(a[i])) return std::numeric_limits<double>::quiet_NaN();
  for (size_t j = 0; j < 2 * nb; ++j)
    if (std::isnan(b[j])) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> bx(nb), by(nb), d(nb);
  for (size_t j = 0; j < nb; ++j) {
    const size_t src = reverse_b ? nb - 1 - j : j;
    bx[j] = b[2 * src];
    by[j] = b[2 * src + 1];
  }
  // Fills d with the squared distances from one vertex of a to b in reading order.
  auto dists = [&](const double* p) {
    for (size_t j = 0; j < nb; ++j) {
      const double dx = p[0] - bx[j], dy = p[1] - by[j];
      d[j] = dx * dx + dy * dy;
    }
  };
  dists(a);
  row[0] = d[0];
  for (size_t j = 1; j < nb; ++j) row[j] = std::max(row[j - 1], d[j]);
  for (size_t i = 1; i < na; ++i) {
    dists(a + 2 * i);
    // up-left/up minima first (independent of the running value), then the
    // chain along the row.
    double prev_up = row[0];
    row[0] = std::max(row[0], d[0]);
    for (size_t j = 1; j < nb; ++j) {
      // row[j] still holds the previous row's value here; it is saved as the next column's
      // diagonal before being overwritten.
      const double up = row[j];
      const double best_above = std::min(up, prev_up);
      row[j] = std::max(std::min(best_above, row[j - 1]), d[j]);
      prev_up = up;
    }
  }
  // For a = (0,0), (4,0) and b = (0,3), (4,3) the row goes from 9, 25 to 25, 9, so the distance is
  // 3.
  return std::sqrt(row[nb - 1]);
}

double frechet_dir_invariant(const double* a, size_t na, const double* b, size_t nb, size_t m) {
  std::vector<double> ra(2 * m), rb(2 * m);
  resample_dense(a, na, m, ra.data());
  resample_dense(b, nb, m, rb.data());
  for (double v : ra)
    if (std::isnan(v)) return std::numeric_limits<double>::quiet_NaN();
  for (double v : rb)
    if (std::isnan(v)) return std::numeric_limits<double>::quiet_NaN();
  // Both directions of b at once: vertex j of reversed b is vertex m-1-j of
  // b, so one row of squared distances serves both tables, and the two
  // independent chains run side by side.
  std::vector<double> bx(m), by(m), d(m), fw(m), bw(m);
  for (size_t j = 0; j < m; ++j) {
    bx[j] = rb[2 * j];
    by[j] = rb[2 * j + 1];
  }
  auto dists = [&](const double* p) {
    for (size_t j = 0; j < m; ++j) {
      const double dx = p[0] - bx[j], dy = p[1] - by[j];
      d[j] = dx * dx + dy * dy;
    }
  };
  dists(ra.data());
  fw[0] = d[0];
  // Reversed b starts at its last vertex, so m must be at least 1.
  bw[0] = d[m - 1];
  for (size_t j = 1; j < m; ++j) {
    fw[j] = std::max(fw[j - 1], d[j]);
    bw[j] = std::max(bw[j - 1], d[m - 1 - j]);
  }
  for (size_t i = 1; i < m; ++i) {
    dists(ra.data() + 2 * i);
    // fu and bu carry the previous row's value one column to the left, one for each direction.
    double fu = fw[0], bu = bw[0];
    fw[0] = std::max(fw[0], d[0]);
    bw[0] = std::max(bw[0], d[m - 1]);
    for (size_t j = 1; j < m; ++j) {
      const double f_up = fw[j], b_up = bw[j];
      fw[j] = std::max(std::min(std::min(f_up, fu), fw[j - 1]), d[j]);
      bw[j] = std::max(std::min(std::min(b_up, bu), bw[j - 1]), d[m - 1 - j]);
      fu = f_up;
      bu = b_up;
    }
  }
  return std::sqrt(std::min(fw[m - 1], bw[m - 1]));
}

size_t dedupe_indices(const double* pts, size_t n, double eps, size_t* keep) {
  if (n == 0) return 0;
  size_t k = 0;
  keep[k++] = 0;
  for (size_t i = 1; i < n; ++i) {
    // Measured from the last kept vertex, not the previous one, so small steps add up: x = 0, 0.6,
    // 1.2 with eps 1 keeps indices 0 and 2. A distance of exactly eps is dropped.
    const size_t j = keep[k - 1];
    const double d = std::hypot(pts[2 * i] - pts[2 * j], pts[2 * i + 1] - pts[2 * j + 1]);
    if (d > eps) keep[k++] = i;  // false for NaN: not comparable, dropped
  }
  return k;
}

}  // namespace kd::geom
