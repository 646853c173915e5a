/*
 * Turns an annotated polyline into fixed-slot target rows in two stages. prepare runs
 * prepare_line, which deduplicates, filters by length, resamples, optionally reverses and pads,
 * then measures the result; on anything but kept it returns before setting rows, n or length.
 * add_line appends such a Line to the parallel vectors of TargetRows, which keep a uniform stride
 * only while the lines share one row count.
 */
#include "prepare.h"

#include <algorithm>
#include <cmath>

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
    // Whole (x, y) rows swap from both ends inwards, so with 5 vertices row 2 stays put. This has
    // to precede the padding, which repeats whichever vertex ends up last.
    for (size_t i = 0, j = rule.n - 1; i < j; ++i, --j) {
      std::swap((*out)[2 * i], (*out)[2 * j]);
      std::swap((*out)[2 * i + 1], (*out)[2 * j + 1]);
    }
  }
  pad_rows(out, rule.n, rule.p_max);
  return Prep::kept;
}

Prep prepare(geom::Path pts, const LineRule& rule, Line* out) {
  const Prep r = prepare_line(pts, rule, &out->stroke, &out->px);
  if (r != Prep::kept) return r;
  out->rows = out->px.size() / 2;
  out->n = rule.n;
  // Padding rows coincide with the last vertex and add only zero-length segments, so this equals
  // the length of the n resampled vertices.
  out->length = geom::arc_length(geom::Path(out->px));
  return r;
}

void add_line(TargetRows* rows, const Line& line, int64_t label, double fw, double fh, bool cut_start,
              bool cut_end) {
  const std::vector<double>& px = line.px;
  const size_t p_max = line.rows, n = line.n;
  const double length = line.length;
  const double diag = std::sqrt(fw * fw + fh * fh);
  rows->cut_ends.push_back(cut_start);
  rows->cut_ends.push_back(cut_end);
  for (size_t i = 0; i < p_max; ++i) {
    const double x = std::clamp(px[2 * i] / fw, 0.0, 1.0);
    const double y = std::clamp(px[2 * i + 1] / fh, 0.0, 1.0);
    rows->points.push_back(static_cast<float>(x));  // NaN stays NaN, as clipping leaves it
    rows->points.push_back(static_cast<float>(y));
  }
  for (size_t i = 0; i < p_max; ++i) rows->valid.push_back(i < n);
  rows->labels.push_back(label);
  rows->n_points.push_back(static_cast<int64_t>(n));
  rows->lengths.push_back(static_cast<float>(length / diag));
}

}  // namespace kd::targets
