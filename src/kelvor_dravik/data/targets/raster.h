// Line masks and soft line heatmaps on OpenCV matrices.  Plain C++.
#pragma once
#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

#include "kd/geom.h"

namespace kd::targets {

// Pixel coordinate -> cell coordinate: c / stride rounded to the nearest
// integer, ties to even, then converted to a 32-bit integer the way a float
// to int32 array cast does on this platform (out of range and NaN give
// INT32_MIN).
int32_t to_cell(double c, double stride);

// Draws every path of at least two vertices as one open 8-connected polyline
// of value 1 and width `thickness` into `mask` (CV_8UC1), vertices mapped to
// cells with to_cell.
void draw_lines(cv::Mat& mask, const std::vector<geom::Path>& lines, double stride, int thickness);

// The soft map exp(-d^2 / (2 sigma^2)) of every cell's L2 distance d (mask
// size 3, in cells) to the nearest set cell of `mask`, written to `out`
// (mask.rows x mask.cols float32).  Returns false, writing nothing, when no
// cell of the mask is set.
bool heat_channel(const cv::Mat& mask, double sigma, float* out);

}  // namespace kd::targets
