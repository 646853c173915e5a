#include "points.h"

#include <cmath>

#include "kd/numfmt.h"

namespace kd {
namespace dravik {

bool write_rounded_rows(json::Writer& w, const XYView& v, int ndigits) {
  w.begin_array();
  for (size_t i = 0; i < v.n; ++i) {
    bool ox = false, oy = false;
    const double x = round_ndigits(v.x(i), ndigits, &ox);
    const double y = round_ndigits(v.y(i), ndigits, &oy);
    if (ox || oy) return false;
    w.begin_array();
    w.number(x);
    w.number(y);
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

}  // namespace dravik
}  // namespace kd
