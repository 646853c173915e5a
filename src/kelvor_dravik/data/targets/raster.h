// Line masks and soft line heatmaps on OpenCV matrices.  Plain C++.
#pragma once
#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <vector>

#include "kd/geom.h"

namespace kd::targets {

// Pixel coordinate -> cell coordinate: c / stride rounded to the nearest
// integer, ties to even, then converted to a 32-bit integer the way a float
// to int32 array cast does on this platform (out of range and NaN give
// INT32_MIN).
int32_t to_cell(double c, double stride);

// Draws every path of at least two vertices as one open 8-connected polyline
// of `value` and width `thickness` into `mask` (CV_8UC1), vertices mapped to
// cells with to_cell.  `poll`, when given, is called every few tens of
// milliseconds of drawing (it may throw to abandon the drawing).
void draw_lines(cv::Mat& mask, const std::vector<geom::Path>& lines, double stride, int thickness, int value = 1,
                const std::function<void()>& poll = {});

// `inv` is an inverted line mask (CV_8UC1: 0 on line cells, 1 elsewhere).
// Writes the soft map exp(-d^2 / (2 sigma^2)) of every cell's L2 distance d
// (mask size 3, in cells) to the nearest line cell to `out` (inv.rows x
// inv.cols float32, C order).  Returns false, writing nothing, when no cell
// is a line cell.
bool heat_channel(const cv::Mat& inv, double sigma, float* out);

// A line of a heatmap: its category id (channel id - 1) and vertices.
struct Stroke {
  int64_t cid;
  geom::Path path;
};

// Strokes by category, categories in the order they first appear.
struct StrokesByClass {
  std::vector<int64_t> cids;
  std::vector<std::vector<geom::Path>> paths;  // one list per entry of cids
};

// std::out_of_range (naming `who`) for a category id outside 1..k.
StrokesByClass by_class(const std::vector<Stroke>& strokes, int64_t k, const char* who);

// The soft line map of every class of `groups` into its channel of `out`
// (k x oh x ow float32, C order, zeroed by the caller; channels of absent
// classes stay 0): lines drawn at 1/stride scale, then heat_channel with
// `sigma`, one class after the other.  `poll` as for draw_lines.
void draw_heatmap(const StrokesByClass& groups, int64_t ow, int64_t oh, double stride, double sigma, float* out,
                  const std::function<void()>& poll = {});

}  // namespace kd::targets
