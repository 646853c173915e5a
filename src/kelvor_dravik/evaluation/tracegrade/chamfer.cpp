#include "chamfer.h"

#include <cmath>
#include <limits>
#include <vector>

namespace kd::tg {
namespace {

bool all_finite(const LineView& l) {
  for (size_t i = 0; i < 2 * l.n; ++i)
    if (!std::isfinite(l.pts[i])) return false;
  return true;
}

// Squared distances are compared and the root taken of the minimum: the
// root is correctly rounded and monotone, so this equals the minimum of the
// roots bit for bit.
struct Scratch {
  std::vector<double> bx, by, colmin;
};

// Finite lines; b given as separate x and y arrays so the inner loop
// vectorises.
__attribute__((target_clones("avx2", "default")))
double chamfer_finite(const double* a, size_t na, const double* bx, const double* by, size_t nb, double* colmin) {
  for (size_t j = 0; j < nb; ++j) colmin[j] = std::numeric_limits<double>::infinity();
  double row_sum = 0.0;
  for (size_t i = 0; i < na; ++i) {
    const double ax = a[2 * i], ay = a[2 * i + 1];
    double m = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < nb; ++j) {
      const double dx = ax - bx[j], dy = ay - by[j];
      const double d = dx * dx + dy * dy;
      m = d < m ? d : m;
      colmin[j] = d < colmin[j] ? d : colmin[j];
    }
    row_sum += std::sqrt(m);
  }
  double col_sum = 0.0;
  for (size_t j = 0; j < nb; ++j) col_sum += std::sqrt(colmin[j]);
  return 0.5 * (row_sum / static_cast<double>(na) + col_sum / static_cast<double>(nb));
}

// General case: minima that keep NaN, as the element-wise definition does.
double chamfer_general(const LineView& a, const LineView& b) {
  auto mn = [](double m, double d) { return (std::isnan(m) || std::isnan(d)) ? std::numeric_limits<double>::quiet_NaN() : (d < m ? d : m); };
  std::vector<double> colmin(b.n, std::numeric_limits<double>::infinity());
  double row_sum = 0.0;
  for (size_t i = 0; i < a.n; ++i) {
    double m = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < b.n; ++j) {
      const double dx = a.pts[2 * i] - b.pts[2 * j], dy = a.pts[2 * i + 1] - b.pts[2 * j + 1];
      const double d = std::sqrt(dx * dx + dy * dy);
      m = mn(m, d);
      colmin[j] = mn(colmin[j], d);
    }
    row_sum += m;
  }
  double col_sum = 0.0;
  for (size_t j = 0; j < b.n; ++j) col_sum += colmin[j];
  return 0.5 * (row_sum / static_cast<double>(a.n) + col_sum / static_cast<double>(b.n));
}

void split_xy(const LineView& l, double* x, double* y) {
  for (size_t j = 0; j < l.n; ++j) {
    x[j] = l.pts[2 * j];
    y[j] = l.pts[2 * j + 1];
  }
}

}  // namespace

double chamfer_pair(const LineView& a, const LineView& b) {
  if (!all_finite(a) || !all_finite(b)) return chamfer_general(a, b);
  std::vector<double> bx(b.n), by(b.n), colmin(b.n);
  split_xy(b, bx.data(), by.data());
  return chamfer_finite(a.pts, a.n, bx.data(), by.data(), b.n, colmin.data());
}

void chamfer_matrix(const LineView* a, size_t na, const LineView* b, size_t nb, double* out) {
  if (na == 0 || nb == 0) return;
  // Lay every line of b out once as x and y arrays.
  std::vector<size_t> off(nb + 1, 0);
  for (size_t g = 0; g < nb; ++g) off[g + 1] = off[g] + b[g].n;
  std::vector<double> bx(off[nb]), by(off[nb]);
  std::vector<char> b_finite(nb);
  size_t max_n = 0;
  for (size_t g = 0; g < nb; ++g) {
    split_xy(b[g], bx.data() + off[g], by.data() + off[g]);
    b_finite[g] = all_finite(b[g]);
    if (b[g].n > max_n) max_n = b[g].n;
  }
  std::vector<double> colmin(max_n);
  for (size_t i = 0; i < na; ++i) {
    const bool a_finite = all_finite(a[i]);
    for (size_t g = 0; g < nb; ++g) {
      out[i * nb + g] = (a_finite && b_finite[g])
                            ? chamfer_finite(a[i].pts, a[i].n, bx.data() + off[g], by.data() + off[g], b[g].n, colmin.data())
                            : chamfer_general(a[i], b[g]);
    }
  }
}

}  // namespace kd::tg
