// Overflow-checked arithmetic on sizes that come from callers: products and
// sums that do not fit a 64-bit integer raise ValueError instead of wrapping
// round to a small (or negative) size that a kernel would then trust.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "kd/errors.h"

namespace kd {

// a * b and a + b; false when the exact result does not fit.
inline bool mul_fits(int64_t a, int64_t b, int64_t* out) { return !__builtin_mul_overflow(a, b, out); }
inline bool add_fits(int64_t a, int64_t b, int64_t* out) { return !__builtin_add_overflow(a, b, out); }

// The product (sum) of `terms`; `what` names it in the error:
// "<what> is too large".
inline int64_t checked_product(std::initializer_list<int64_t> terms, const std::string& what) {
  int64_t r = 1;
  for (int64_t t : terms)
    if (!mul_fits(r, t, &r)) raise_value_error(what + " is too large");
  return r;
}
inline int64_t checked_sum(std::initializer_list<int64_t> terms, const std::string& what) {
  int64_t r = 0;
  for (int64_t t : terms)
    if (!add_fits(r, t, &r)) raise_value_error(what + " is too large");
  return r;
}

}  // namespace kd
