// Number kernels with the interpreter's exact semantics, free of Python types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kd {

// round(x, ndigits) of the interpreter: the exact binary value of x is
// rounded to the nearest decimal with `ndigits` places (ties to the even last
// digit; ndigits may be 0 or negative), and the float nearest that decimal is
// returned.  NaN and infinities are returned unchanged.  `overflow` is set
// when the rounded value does not fit a double (the interpreter raises
// OverflowError then); the returned value is then meaningless.
double round_ndigits(double x, int ndigits, bool* overflow = nullptr);

// repr(x) of the interpreter for a finite or non-finite double: the shortest
// decimal that reads back to x, in plain notation when the decimal exponent
// lies in [-4, 16) and in exponent notation otherwise ("1e-05", "1.5e+20"),
// always with a decimal point or an exponent.  Non-finite values give "nan",
// "inf" and "-inf".
std::string float_repr(double x);
// Appends float_repr(x) to `out` (no temporary string).
void append_float_repr(std::string& out, double x);

// Decimal text of a 64-bit integer, appended.
void append_int(std::string& out, int64_t v);

// A shape as the interpreter writes a tuple of integers: "(3, 100, 2)",
// "(5,)", "()".
template <class Int>
std::string shape_text(const Int* dims, size_t n) {
  std::string s = "(";
  for (size_t d = 0; d < n; ++d) {
    if (d) s += ", ";
    s += std::to_string(dims[d]);
  }
  return s + (n == 1 ? ",)" : ")");
}

}  // namespace kd
