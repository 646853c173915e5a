/*
 * Turns flat x, y doubles into JSON position text and finds the first vertex JSON cannot hold;
 * both functions count n in vertices, so the buffer must hold 2 * n doubles.
 */
#include "coords.h"

#include <cmath>

#include "kd/numfmt.h"

namespace kd {
namespace geojson {

size_t first_non_finite(const double* xy, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(xy[2 * i]) || !std::isfinite(xy[2 * i + 1])) return i;
  return n;
}

void append_positions(std::string& out, const double* xy, size_t n) {
  out.push_back('[');
  for (size_t i = 0; i < n; ++i) {
    if (i) out.append(", ");
    out.push_back('[');
    append_float_repr(out, xy[2 * i]);
    out.append(", ");
    append_float_repr(out, xy[2 * i + 1]);
    out.push_back(']');
  }
  out.push_back(']');
}

}  // namespace geojson
}  // namespace kd
