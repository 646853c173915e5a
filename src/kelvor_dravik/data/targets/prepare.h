// One annotated line brought to its class's vertex count, vertex order and
// the common slot count.  Plain C++ on kd::geom paths.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kd/geom.h"

namespace kd::targets {

// The vertex-repeat tolerance of the geometry module's dedupe.
constexpr double kDedupeEps = 1e-9;

// What the line's class asks of it.
struct LineRule {
  double min_length_px = 0.0;  // shortest kept line, measured on the deduplicated vertices
  size_t n = 2;                // vertices to resample to (n >= 1)
  bool canonical = false;      // reorder to the canonical order
  size_t p_max = 2;            // slots; rows n..p_max-1 repeat the last row
};

enum class Prep { dropped, kept, bad_count };

// Deduplicates `pts` into `deduped`; when fewer than two vertices remain or
// the line is shorter than min_length_px, returns `dropped`.  Otherwise, with
// rule.n of at least 1, writes max(n, p_max) rows of resampled, possibly
// reordered and padded vertices to `out` and returns `kept`; rule.n of 0
// gives `bad_count`.
Prep prepare_line(geom::Path pts, const LineRule& rule, std::vector<double>* deduped, std::vector<double>* out);

// One prepared line: `rows` interleaved (x, y) pixel rows in `px`, the first
// `n` of them valid, the arc length of all rows, and the deduplicated
// annotated vertices (the line's stroke in the heatmap).
struct Line {
  std::vector<double> px, stroke;
  size_t rows = 0, n = 0;
  double length = 0.0;
};

// prepare_line into a Line.
Prep prepare(geom::Path pts, const LineRule& rule, Line* out);

// The fixed-size target rows of a sample, one line after the other:
// vertices in [0, 1] of the frame (float32; NaN stays NaN), slot validity,
// label, valid vertex count, arc length over the frame diagonal and the cut
// flags of both ends.
struct TargetRows {
  std::vector<int64_t> labels, n_points;
  std::vector<float> points, lengths;
  std::vector<uint8_t> valid, cut_ends;
  size_t size() const { return labels.size(); }
};

// Appends one prepared line (pixels of a W x H frame).
void add_line(TargetRows* rows, const Line& line, int64_t label, double frame_w, double frame_h, bool cut_start,
              bool cut_end);

// Pads `rows` (interleaved, `n` rows) to `p_max` rows by repeating its last row.
void pad_rows(std::vector<double>* rows, size_t n, size_t p_max);

}  // namespace kd::targets
