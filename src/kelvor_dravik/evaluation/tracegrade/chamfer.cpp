/*
 * Measures how far apart polylines lie, for one pair, for a grid of pairs or for two checked
 * stacks. The stack entry verifies shapes and sizes, cuts the arrays into non-owning line views
 * and hands them to a grid routine, which prunes by bounding box when the limit is finite. The
 * grid routines unpack the second side once into x and y arrays, then pick a kernel per pair: one
 * on squared distances for finite lines, or a slower one that carries NaN. The fast pairs share
 * one column-minimum buffer, which the kernel resets at each run.
 */
#include "chamfer.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kd/numfmt.h"

namespace kd::tracegrade {
namespace {

// Decides which kernel a pair may use. Infinity is refused along with NaN, because inf - inf gives
// NaN and the fast minima would lose it.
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

// Finite lines; b given as separate x and y arrays.  Four vertices of `a`
// go through b together, so each load of b and of the column minima serves
// four rows.
inline void scalar_tail(const double* a, size_t i0, size_t i1, const double* bx, const double* by, size_t j0, size_t nb,
                        double* m, double* colmin) {
  // `m` is indexed from the start of the row range and `colmin` by absolute column, so a single
  // row can pass the address of one double. Both must already hold +inf or earlier minima, since
  // this loop only lowers them. A NaN distance would fail `d < m` and vanish, hence the
  // finite-only rule.
  for (size_t j = j0; j < nb; ++j) {
    double c = colmin[j];
    for (size_t i = i0; i < i1; ++i) {
      const double dx = a[2 * i] - bx[j], dy = a[2 * i + 1] - by[j];
      const double d = dx * dx + dy * dy;
      m[i - i0] = d < m[i - i0] ? d : m[i - i0];
      c = d < c ? d : c;
    }
    colmin[j] = c;
  }
}

// Works in blocks of four rows by four columns. It may run only on a CPU with AVX, which
// chamfer_finite checks. `colmin` needs room for nb values, and na and nb must be at least 1
// because the result divides by both.
__attribute__((target("avx"))) double chamfer_finite_avx(const double* a, size_t na, const double* bx, const double* by,
                                                          size_t nb, double* colmin) {
  for (size_t j = 0; j < nb; ++j) colmin[j] = std::numeric_limits<double>::infinity();
  // Rounds down to a multiple of four: nb = 10 gives 8, so columns 8 and 9 go to scalar_tail and
  // no load reads past the arrays.
  const size_t nb4 = nb & ~size_t{3};
  double row_sum = 0.0;
  size_t i = 0;
  for (; i < na; i += 4) {
    // k counts the real rows of this block. With na = 6 the second block has i = 4 and k = 2, and
    // its slots hold rows 4, 5, 4, 4.
    const size_t k = std::min<size_t>(4, na - i);
    double ax[4], ay[4];
    for (size_t r = 0; r < 4; ++r) {
      const size_t src = i + (r < k ? r : 0);  // short block: repeat a row
      ax[r] = a[2 * src];
      ay[r] = a[2 * src + 1];
    }
    const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    __m256d m0 = inf, m1 = inf, m2 = inf, m3 = inf;
    const __m256d x0 = _mm256_set1_pd(ax[0]), y0 = _mm256_set1_pd(ay[0]);
    const __m256d x1 = _mm256_set1_pd(ax[1]), y1 = _mm256_set1_pd(ay[1]);
    const __m256d x2 = _mm256_set1_pd(ax[2]), y2 = _mm256_set1_pd(ay[2]);
    const __m256d x3 = _mm256_set1_pd(ax[3]), y3 = _mm256_set1_pd(ay[3]);
    for (size_t j = 0; j < nb4; j += 4) {
      const __m256d vx = _mm256_loadu_pd(bx + j), vy = _mm256_loadu_pd(by + j);
      // Carries the column minima through all four rows in a register; the store after the last
      // row lets the next block continue from them.
      __m256d c = _mm256_loadu_pd(colmin + j);
#define KD_ROW(X, Y, M)                                   \
  {                                                       \
    const __m256d dx = _mm256_sub_pd(X, vx);              \
    const __m256d dy = _mm256_sub_pd(Y, vy);              \
    const __m256d d = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)); \
    M = _mm256_min_pd(M, d);                              \
    c = _mm256_min_pd(c, d);                              \
  }
      KD_ROW(x0, y0, m0)
      KD_ROW(x1, y1, m1)
      KD_ROW(x2, y2, m2)
      KD_ROW(x3, y3, m3)
#undef KD_ROW
      _mm256_storeu_pd(colmin + j, c);
    }
    double mins[4][4];
    _mm256_storeu_pd(mins[0], m0);
    _mm256_storeu_pd(mins[1], m1);
    _mm256_storeu_pd(mins[2], m2);
    _mm256_storeu_pd(mins[3], m3);
    double m[4];
    for (size_t r = 0; r < 4; ++r) m[r] = std::min(std::min(mins[r][0], mins[r][1]), std::min(mins[r][2], mins[r][3]));
    // A repeated row changes no column minimum, so the tail may use all four.
    double tx[8] = {ax[0], ay[0], ax[1], ay[1], ax[2], ay[2], ax[3], ay[3]};
    scalar_tail(tx, 0, 4, bx, by, nb4, nb, m, colmin);
    // Adds only the k real rows; with na = 6 the padding would otherwise count row 4 three times.
    for (size_t r = 0; r < k; ++r) row_sum += std::sqrt(m[r]);
  }
  double col_sum = 0.0;
  for (size_t j = 0; j < nb; ++j) col_sum += std::sqrt(colmin[j]);
  return 0.5 * (row_sum / static_cast<double>(na) + col_sum / static_cast<double>(nb));
}

// Fallback without AVX, one row at a time. For a = {(0, 0)} and b = {(3, 4), (0, 1)} the row
// minimum is 1, the column minima are 5 and 1, and the result is 0.5 * (1 + 3) = 2.
double chamfer_finite_plain(const double* a, size_t na, const double* bx, const double* by, size_t nb, double* colmin) {
  for (size_t j = 0; j < nb; ++j) colmin[j] = std::numeric_limits<double>::infinity();
  double row_sum = 0.0;
  for (size_t i = 0; i < na; ++i) {
    double m = std::numeric_limits<double>::infinity();
    scalar_tail(a, i, i + 1, bx, by, 0, nb, &m, colmin);
    row_sum += std::sqrt(m);
  }
  double col_sum = 0.0;
  for (size_t j = 0; j < nb; ++j) col_sum += std::sqrt(colmin[j]);
  return 0.5 * (row_sum / static_cast<double>(na) + col_sum / static_cast<double>(nb));
}

const bool kHaveAvx = __builtin_cpu_supports("avx");

double chamfer_finite(const double* a, size_t na, const double* bx, const double* by, size_t nb, double* colmin) {
  return kHaveAvx ? chamfer_finite_avx(a, na, bx, by, nb, colmin) : chamfer_finite_plain(a, na, bx, by, nb, colmin);
}

// General case: minima that keep NaN, as the element-wise definition does.
double chamfer_general(const LineView& a, const LineView& b) {
  // Once m is NaN it stays NaN, and a NaN d replaces any m; a bare `d < m` would skip it.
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

// Separate arrays let the AVX kernel load four x or four y values at once, without shuffling. Both
// outputs need room for l.n values.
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
  // Prefix sums of the vertex counts: lines of 3 and 5 vertices give {0, 3, 8}, so line g fills
  // [off[g], off[g + 1]).
  for (size_t g = 0; g < nb; ++g) off[g + 1] = off[g] + b[g].n;
  std::vector<double> bx(off[nb]), by(off[nb]);
  std::vector<char> b_finite(nb);
  size_t max_n = 0;
  for (size_t g = 0; g < nb; ++g) {
    split_xy(b[g], bx.data() + off[g], by.data() + off[g]);
    b_finite[g] = all_finite(b[g]);
    if (b[g].n > max_n) max_n = b[g].n;
  }
  // Sized for the longest line of b. The kernel resets the first b[g].n entries before reading
  // them, so no pair sees the minima of the one before.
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

namespace {
struct BBox {
  double x0, y0, x1, y1;
};
// Reads the first vertex unconditionally, so the line must not be empty. A box from NaN
// coordinates is meaningless, which is why the caller uses it for finite pairs only.
BBox bbox(const LineView& l) {
  BBox b{l.pts[0], l.pts[1], l.pts[0], l.pts[1]};
  for (size_t j = 1; j < l.n; ++j) {
    b.x0 = std::min(b.x0, l.pts[2 * j]);
    b.x1 = std::max(b.x1, l.pts[2 * j]);
    b.y0 = std::min(b.y0, l.pts[2 * j + 1]);
    b.y1 = std::max(b.y1, l.pts[2 * j + 1]);
  }
  return b;
}
}  // namespace

void chamfer_matrix_within(const LineView* a, size_t na, const LineView* b, size_t nb, double limit, double* out) {
  if (na == 0 || nb == 0) return;
  std::vector<size_t> off(nb + 1, 0);
  for (size_t g = 0; g < nb; ++g) off[g + 1] = off[g] + b[g].n;
  std::vector<double> bx(off[nb]), by(off[nb]);
  std::vector<char> b_finite(nb);
  std::vector<BBox> bb(nb);
  size_t max_n = 0;
  for (size_t g = 0; g < nb; ++g) {
    split_xy(b[g], bx.data() + off[g], by.data() + off[g]);
    b_finite[g] = all_finite(b[g]);
    bb[g] = bbox(b[g]);
    if (b[g].n > max_n) max_n = b[g].n;
  }
  // Every vertex of one line is at least the box gap away from every vertex
  // of the other, so both directed means, and the distance, are at least the
  // gap.  The margin keeps rounding on the safe side.
  const double cut = limit * (1.0 + 1e-9) + 1e-9;
  std::vector<double> colmin(max_n);
  for (size_t i = 0; i < na; ++i) {
    const bool a_finite = all_finite(a[i]);
    const BBox ab = bbox(a[i]);
    for (size_t g = 0; g < nb; ++g) {
      if (a_finite && b_finite[g]) {
        // Overlapping ranges give 0. With a over x in [0, 2] and b over [5, 8], gx = max(0, 0 - 8,
        // 5 - 2) = 3. If gy is 4 the gap is 5, so a limit of 4 prunes the pair and a limit of 5
        // still computes it.
        const double gx = std::max({0.0, ab.x0 - bb[g].x1, bb[g].x0 - ab.x1});
        const double gy = std::max({0.0, ab.y0 - bb[g].y1, bb[g].y0 - ab.y1});
        if (std::sqrt(gx * gx + gy * gy) > cut) {
          out[i * nb + g] = std::numeric_limits<double>::infinity();
          continue;
        }
        out[i * nb + g] = chamfer_finite(a[i].pts, a[i].n, bx.data() + off[g], by.data() + off[g], b[g].n, colmin.data());
      } else {
        out[i * nb + g] = chamfer_general(a[i], b[g]);
      }
    }
  }
}

// ----------------------------------------------------------- stacks

namespace {

size_t count_of(const std::vector<size_t>& shape) {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  return n;
}

// The stack code makes its views here, so the kernels never divide by a zero length. The view does
// not own `data`.
LineView checked_view(const double* data, size_t rows) {
  if (rows < 1) throw std::invalid_argument("chamfer_matrix: every line needs at least one vertex");
  return {data, rows};
}

}  // namespace

std::vector<size_t> stacked_shape(const std::vector<Block>& parts) {
  for (const Block& p : parts)
    if (p.shape != parts[0].shape) throw std::invalid_argument("all input arrays must have the same shape");
  std::vector<size_t> shape{parts.size()};
  shape.insert(shape.end(), parts[0].shape.begin(), parts[0].shape.end());
  return shape;
}

void stack_blocks(const std::vector<Block>& parts, double* out) {
  // std::copy returns the end of what it wrote, so each block starts where the last one stopped.
  for (const Block& p : parts) out = std::copy(p.data, p.data + count_of(p.shape), out);
}

void check_stack(const std::vector<size_t>& shape) {
  if (shape.size() != 3 || shape[2] != 2)
    throw std::invalid_argument("chamfer_matrix: expected a stack of shape (L, S, 2), got shape " +
                                shape_text(shape.data(), shape.size()));
}

std::vector<LineView> stack_views(const double* data, const std::vector<size_t>& shape) {
  std::vector<LineView> out;
  out.reserve(shape[0]);
  for (size_t i = 0; i < shape[0]; ++i) out.push_back(checked_view(data + i * shape[1] * 2, shape[1]));
  return out;
}

LineView line_view(const double* data, const std::vector<size_t>& shape) {
  size_t rows = 0;
  // An array without elements, such as shape (0, 7), skips the shape check and keeps rows = 0, so
  // checked_view rejects it with the vertex message.
  if (count_of(shape) != 0) {
    if (shape.size() != 2 || shape[1] != 2)
      throw std::invalid_argument("chamfer_matrix: every line must be an S x 2 array, got shape " +
                                  shape_text(shape.data(), shape.size()));
    rows = shape[0];
  }
  return checked_view(data, rows);
}

std::vector<double> chamfer_stacks(const Stack& a, const Stack& b, double limit) {
  check_stack(a.shape);
  check_stack(b.shape);
  // The views are computed from the shape alone, so a short `xy` would be read past its end
  // without this test.
  if (a.xy.size() != count_of(a.shape) || b.xy.size() != count_of(b.shape))
    throw std::invalid_argument("chamfer_matrix: a stack holds a different number of values than its shape says");
  const size_t P = a.shape[0], G = b.shape[0];
  std::vector<double> out(P * G, 0.0);
  if (P == 0 || G == 0) return out;
  const std::vector<LineView> va = stack_views(a.xy.data(), a.shape), vb = stack_views(b.xy.data(), b.shape);
  // An infinite or NaN limit turns pruning off.
  if (std::isfinite(limit))
    chamfer_matrix_within(va.data(), P, vb.data(), G, limit, out.data());
  else
    chamfer_matrix(va.data(), P, vb.data(), G, out.data());
  return out;
}

}  // namespace kd::tracegrade
