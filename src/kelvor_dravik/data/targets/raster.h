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

}  // namespace kd::targets
