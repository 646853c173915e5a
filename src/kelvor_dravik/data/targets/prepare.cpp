#include "prepare.h"

#include <algorithm>

namespace kd::targets {

void pad_rows(std::vector<double>* rows, size_t n, size_t p_max) {
  if (n == 0 || n >= p_max) return;
  rows->resize(2 * p_max);
  const double x = (*rows)[2 * n - 2], y = (*rows)[2 * n - 1];
  for (size_t i = n; i < p_max; ++i) {
    (*rows)[2 * i] = x;
    (*rows)[2 * i + 1] = y;
  }
}

Prep prepare_line(geom::Path pts, const LineRule& rule, std::vector<double>* deduped, std::vector<double>* out) {
  *deduped = geom::dedupe(pts, kDedupeEps);
  const geom::Path d(*deduped);
  if (d.n < 2) return Prep::dropped;
  if (geom::arc_length(d) < rule.min_length_px) return Prep::dropped;
  if (rule.n == 0) return Prep::bad_count;
  out->assign(2 * rule.n, 0.0);
  geom::resample_by_arclength(d, rule.n, out->data());
  if (rule.canonical && geom::canonical_is_reversed(geom::Path(*out))) {
    for (size_t i = 0, j = rule.n - 1; i < j; ++i, --j) {
      std::swap((*out)[2 * i], (*out)[2 * j]);
      std::swap((*out)[2 * i + 1], (*out)[2 * j + 1]);
    }
  }
  pad_rows(out, rule.n, rule.p_max);
  return Prep::kept;
}

}  // namespace kd::targets
