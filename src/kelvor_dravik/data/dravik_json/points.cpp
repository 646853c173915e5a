#include "points.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "kd/numfmt.h"

namespace kd {
namespace dravik_json {

namespace {

constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000};

// Writes a / 10^nd (0 <= nd <= 6, a < 10^15) at `p`: the integer part, the
// point and the fraction without trailing zeros (at least one digit), minus
// sign first when `negative`.  At most 24 bytes; returns their end.
char* put_scaled(char* p, bool negative, uint64_t a, int nd) {
  if (negative) *p++ = '-';
  p = std::to_chars(p, p + 16, a / kPow10[nd]).ptr;
  *p++ = '.';
  uint64_t frac = a % kPow10[nd];
  if (frac == 0) {
    *p++ = '0';
    return p;
  }
  int n = nd;
  while (frac % 10 == 0) {
    frac /= 10;
    --n;
  }
  // Leading zeros of the fraction kept (0.05 -> "05").
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  return p + n;
}

// repr() of a value that round(x, nd) returned, for 0 <= nd <= 6 and
// |r| < 1e9: r is the double nearest to k / 10^nd for an integer k, and no
// shorter decimal lies within half an ulp of r (ulps there are below
// 10^-nd), so the shortest round-trip text is k / 10^nd itself with its
// trailing zeros dropped.
bool append_rounded_fast(std::string& out, double r, int nd) {
  // Below 1e-4 repr switches to exponent notation.
  if (nd < 0 || nd > 6 || !(std::fabs(r) < 1e9) || (r != 0 && std::fabs(r) < 1e-4)) return false;
  const int64_t k = std::llround(r * static_cast<double>(kPow10[nd]));
  char buf[32];
  out.append(buf, put_scaled(buf, std::signbit(r), static_cast<uint64_t>(k < 0 ? -k : k), nd));
  return true;
}

// The integer nearest to |x| * 10^nd, computed exactly (ties to even), for
// |x| < 1e9 and 0 <= nd <= 6: |x| = m * 2^e, so the product is m * 10^nd
// (at most 73 bits) shifted right by -e.
uint64_t scaled_nearest(double x, uint64_t scale) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const int field = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int e = -1074;
  if (field) {
    m |= uint64_t{1} << 52;
    e = field - 1075;
  }
  const unsigned __int128 prod = static_cast<unsigned __int128>(m) * scale;
  if (e >= 0) return static_cast<uint64_t>(prod << e);  // |x| >= 2^52: not in range, kept exact anyway
  const int shift = -e;
  if (shift >= 127) return 0;  // below 2^-54
  const unsigned __int128 q = prod >> shift;
  const unsigned __int128 rem = prod - (q << shift);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  return static_cast<uint64_t>(q) + ((rem > half || (rem == half && (q & 1))) ? 1 : 0);
}

// The text of round(x, nd) for 0 <= nd <= 6 and |x| < 1e9 in one step: the
// integer k nearest to x * 10^nd (the value round_ndigits divides by 10^nd),
// written as k / 10^nd with trailing zeros dropped, as append_rounded_fast
// writes the rounded value.  Writes at most 20 bytes at `p` and returns
// their end; nullptr (nothing written) outside that range or where the text
// takes exponent notation.
char* format_round_fast(char* p, double x, int nd) {
  if (nd < 0 || nd > 6 || !(std::fabs(x) < 1e9)) return nullptr;
  const uint64_t scale = kPow10[nd];
  const uint64_t a = scaled_nearest(std::fabs(x), scale);
  // |round(x)| < 1e9, and no exponent form below 1e-4.
  if (a >= 1000000000ull * scale || (a != 0 && a * 10000 < scale)) return nullptr;
  return put_scaled(p, std::signbit(x), a, nd);
}

// One coordinate: false when its rounded value does not fit a double.
bool append_coordinate(std::string& out, double x, int nd) {
  char buf[24];
  if (char* end = format_round_fast(buf, x, nd)) {
    out.append(buf, end);
    return true;
  }
  bool overflow = false;
  const double r = round_ndigits(x, nd, &overflow);
  if (overflow) return false;
  append_rounded(out, r, nd);
  return true;
}

}  // namespace

void append_rounded(std::string& out, double r, int ndigits) {
  if (!append_rounded_fast(out, r, ndigits)) json::append_number(out, r);
}

bool write_rounded_rows(json::Writer& w, const XYView& v, int ndigits) {
  w.begin_array();
  // Each row is written as one value: its brackets, separators and (pretty
  // form) line breaks directly, through a small buffer when both
  // coordinates take the short form.
  const bool pretty = w.pretty();
  const size_t level = w.depth();
  std::string_view inner = pretty ? w.line_break(level + 1) : std::string_view(", ");
  std::string_view outer = pretty ? w.line_break(level) : std::string_view();
  const bool buffered = inner.size() <= 64;
  bool ok = true;
  for (size_t i = 0; i < v.n && ok; ++i) {
    const double x = v.x(i), y = v.y(i);
    w.raw_with([&](std::string& out) {
      if (buffered) {
        char buf[2 * 64 + 2 * 24 + 4];
        char* p = buf;
        *p++ = '[';
        if (pretty) p = std::copy(inner.begin(), inner.end(), p);
        if ((p = format_round_fast(p, x, ndigits))) {
          if (pretty) {
            *p++ = ',';
            p = std::copy(inner.begin(), inner.end(), p);
          } else {
            *p++ = ',';
            *p++ = ' ';
          }
          if ((p = format_round_fast(p, y, ndigits))) {
            out.append(buf, p);
            if (pretty) out.append(outer);
            out.push_back(']');
            return;
          }
        }
      }
      out.push_back('[');
      if (pretty) out.append(inner);
      ok = append_coordinate(out, x, ndigits);
      if (!ok) return;
      if (pretty) {
        out.push_back(',');
        out.append(inner);
      } else {
        out.append(", ");
      }
      ok = append_coordinate(out, y, ndigits);
      if (pretty) out.append(outer);
      out.push_back(']');
    });
  }
  if (!ok) return false;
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
