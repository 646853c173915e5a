#include "kd/numfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kd {
namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Largest and smallest ndigits for which rounding can change a double (the
// interpreter's NDIGITS_MAX / NDIGITS_MIN).
constexpr int kNdigitsMax = static_cast<int>((53 - (-1021)) * 0.30103);
constexpr int kNdigitsMin = -static_cast<int>((1024 + 1) * 0.30103);

// Rounds a string of decimal digits (no sign, no point) so that only the first
// `keep` digits remain, ties to even; `sticky` tells whether nonzero digits
// were already dropped beyond the string.  Returns the kept digits, possibly
// one longer after a carry ("999" -> "1000").
std::string round_digits(const std::string& digits, long keep, bool sticky) {
  if (keep <= 0) {
    // Everything is dropped: the result is 0 or one unit at position `keep`.
    bool up = false;
    if (keep == 0 && !digits.empty()) {
      char first = digits[0];
      bool rest_nonzero = sticky || digits.find_first_not_of('0', 1) != std::string::npos;
      up = first > '5' || (first == '5' && rest_nonzero);  // a tie goes to even 0
    }
    return up ? "1" : "0";
  }
  if (static_cast<size_t>(keep) >= digits.size()) return digits;
  std::string kept = digits.substr(0, keep);
  char next = digits[keep];
  bool rest_nonzero = sticky || digits.find_first_not_of('0', keep + 1) != std::string::npos;
  bool up = next > '5' || (next == '5' && (rest_nonzero || ((kept.back() - '0') & 1)));
  if (up) {
    long i = keep - 1;
    while (i >= 0 && kept[i] == '9') kept[i--] = '0';
    if (i < 0) kept.insert(kept.begin(), '1');
    else kept[i]++;
  }
  return kept;
}

// Exact path, any ndigits: works on the exact decimal expansion of |x|.
double round_exact(double x, int ndigits, bool* overflow) {
  double ax = std::fabs(x);
  std::string text;
  if (ndigits >= 0) {
    // printf rounds the exact binary value to nearest, ties to even.
    int n = std::snprintf(nullptr, 0, "%.*f", ndigits, ax);
    text.resize(static_cast<size_t>(n) + 1);
    std::snprintf(text.data(), text.size(), "%.*f", ndigits, ax);
    text.resize(static_cast<size_t>(n));
    double r = std::strtod(text.c_str(), nullptr);
    if (std::isinf(r) && overflow) *overflow = true;
    return std::copysign(r, x);
  }
  // Negative ndigits: round the integer digits at position -ndigits from the
  // right, with the fraction as the sticky part.
  int n = std::snprintf(nullptr, 0, "%.0f", std::trunc(ax));
  std::string digits(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(digits.data(), digits.size(), "%.0f", std::trunc(ax));
  digits.resize(static_cast<size_t>(n));
  bool sticky = ax != std::trunc(ax);
  long keep = static_cast<long>(digits.size()) + ndigits;  // digits left of the cut
  std::string kept = round_digits(digits, keep, sticky);
  if (kept == "0") return std::copysign(0.0, x);
  // The kept digits count units of 10^-ndigits.
  text = kept + "e" + std::to_string(-ndigits);
  double r = std::strtod(text.c_str(), nullptr);
  if (std::isinf(r) && overflow) *overflow = true;
  return std::copysign(r, x);
}

}  // namespace

double round_ndigits(double x, int ndigits, bool* overflow) {
  if (overflow) *overflow = false;
  if (!std::isfinite(x)) return x;
  if (ndigits > kNdigitsMax) return x;
  if (ndigits < kNdigitsMin) return 0.0 * x;
  if (ndigits >= 0 && ndigits <= 22) {
    // Fast exact path: x * 10^n as an unevaluated sum p + err (exact by FMA),
    // then the nearest integer of that exact value, then one correctly
    // rounded division.
    const double s = kPow10[ndigits];
    const double p = x * s;
    if (std::fabs(p) < 4503599627370496.0) {  // 2^52: p's ulp is at most 0.5
      const double err = std::fma(x, s, -p);
      const double c0 = std::floor(p);
      const double g = (p - c0) - 0.5;  // a multiple of ulp(p), exact
      double nearest;
      if (g > 0 || (g == 0 && err > 0)) nearest = c0 + 1;
      else if (g < 0 || err < 0) nearest = c0;
      else nearest = std::fmod(c0, 2.0) == 0 ? c0 : c0 + 1;  // exact tie
      return std::copysign(nearest / s, x);
    }
  }
  return round_exact(x, ndigits, overflow);
}

void append_float_repr(std::string& out, double x) {
  if (std::isnan(x)) { out += "nan"; return; }
  if (std::isinf(x)) { out += x > 0 ? "inf" : "-inf"; return; }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  // buf holds [-]d[.ddd]e(+|-)XX: the shortest round-trip digits.
  const char* p = buf;
  const char* end = res.ptr;
  bool neg = false;
  if (*p == '-') { neg = true; ++p; }
  char digits[32];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  // Decimal exponent of the first digit; the buffer is not NUL-terminated.
  int exp10 = 0;
  const char* q = p + 1;
  bool eneg = false;
  if (q < end && (*q == '+' || *q == '-')) { eneg = *q == '-'; ++q; }
  std::from_chars(q, end, exp10);
  if (eneg) exp10 = -exp10;
  if (neg) out.push_back('-');
  if (exp10 >= -4 && exp10 < 16) {
    if (exp10 < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp10 - 1), '0');
      out.append(digits, nd);
    } else if (nd <= exp10 + 1) {
      out.append(digits, nd);
      out.append(static_cast<size_t>(exp10 + 1 - nd), '0');
      out += ".0";
    } else {
      out.append(digits, exp10 + 1);
      out.push_back('.');
      out.append(digits + exp10 + 1, nd - exp10 - 1);
    }
  } else {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    int a = exp10 < 0 ? -exp10 : exp10;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
  }
}

std::string float_repr(double x) {
  std::string s;
  append_float_repr(s, x);
  return s;
}

void append_int(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace kd
