#include "points.h"

#include <cmath>

#include "kd/numfmt.h"

namespace kd {
namespace dravik_json {

namespace {

// repr() of a value that round(x, nd) returned, for 0 <= nd <= 6 and
// |r| < 1e9: r is the double nearest to k / 10^nd for an integer k, and no
// shorter decimal lies within half an ulp of r (ulps there are below
// 10^-nd), so the shortest round-trip text is k / 10^nd itself with its
// trailing zeros dropped.
bool append_rounded_fast(std::string& out, double r, int nd) {
  static const double pow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  static const int64_t ipow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  // Below 1e-4 repr switches to exponent notation.
  if (nd < 0 || nd > 6 || !(std::fabs(r) < 1e9) || (r != 0 && std::fabs(r) < 1e-4)) return false;
  const int64_t k = std::llround(r * pow10[nd]);
  const int64_t a = k < 0 ? -k : k;
  if (std::signbit(r)) out.push_back('-');
  append_int(out, a / ipow10[nd]);
  out.push_back('.');
  int64_t frac = a % ipow10[nd];
  if (frac == 0) {
    out.push_back('0');
    return true;
  }
  char digits[8];
  int n = nd;
  while (frac % 10 == 0) {
    frac /= 10;
    --n;
  }
  for (int i = n - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  // Leading zeros of the fraction (0.05 -> "05").
  out.append(digits, static_cast<size_t>(n));
  return true;
}

}  // namespace

void append_rounded(std::string& out, double r, int ndigits) {
  if (!append_rounded_fast(out, r, ndigits)) json::append_number(out, r);
}

bool write_rounded_rows(json::Writer& w, const XYView& v, int ndigits) {
  w.begin_array();
  for (size_t i = 0; i < v.n; ++i) {
    bool ox = false, oy = false;
    const double x = round_ndigits(v.x(i), ndigits, &ox);
    const double y = round_ndigits(v.y(i), ndigits, &oy);
    if (ox || oy) return false;
    w.begin_array();
    w.raw_with(append_rounded, x, ndigits);
    w.raw_with(append_rounded, y, ndigits);
    w.end_array();
  }
  w.end_array();
  return true;
}

bool all_finite(const XYView& v) {
  for (size_t i = 0; i < v.n; ++i)
    if (!std::isfinite(v.x(i)) || !std::isfinite(v.y(i))) return false;
  return true;
}

bool outside_box(const XYView& v, double x_max, double y_max) {
  for (size_t i = 0; i < v.n; ++i)
    if (v.x(i) < -1.0) return true;
  for (size_t i = 0; i < v.n; ++i)
    if (v.y(i) < -1.0) return true;
  for (size_t i = 0; i < v.n; ++i)
    if (v.x(i) > x_max) return true;
  for (size_t i = 0; i < v.n; ++i)
    if (v.y(i) > y_max) return true;
  return false;
}

}  // namespace dravik_json
}  // namespace kd
