// Line masks and buffered pixel counts on OpenCV matrices (no Python types).
#pragma once
#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace kd::rasterscore {

// Vertices are clamped to [-kClamp, kClamp] canvas pixels before drawing (the
// drawing library works in int), so no canvas side may exceed kClamp: a line
// reaching further would be cut short silently.
constexpr int64_t kClamp = 1000000;

// Canvas of an image (width W, height H) on a grid coarser by ds >= 1:
// ceil(W / ds) x ceil(H / ds), at least 1 x 1.  False when a side exceeds
// kClamp.
bool canvas_size(int64_t W, int64_t H, int64_t ds, int* w, int* h);

// One line in canvas pixels, ready to draw, with the bounding box of its
// vertices.
struct CanvasLine {
  std::vector<cv::Point> pts;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Converts n interleaved (x, y) vertices to canvas pixels: floor(v / ds),
// clamped to [-kClamp, kClamp]; one vertex is doubled.  Returns false for a line to
// skip (no vertex, or a non-finite coordinate).
bool to_canvas(const double* xy, size_t n, int64_t ds, CanvasLine* out);

// Draws the lines one pixel thick with `value` (8-connected, open).
void draw(cv::Mat& mask, const std::vector<const CanvasLine*>& lines, int value = 1);

// The four pixel counters of one bucket of one image.
struct Counts {
  int64_t pred_hits = 0, pred_total = 0, gt_hits = 0, gt_total = 0;
};

// pred = mask of `pred`, gt = mask of `gt`, tol = gt with `crowd` added;
// pred_hits = |pred AND dilate(tol, r)|, pred_total = |pred|,
// gt_hits = |gt AND dilate(pred, r)|, gt_total = |gt|, on a w x h canvas,
// with the elliptical element of size 2r + 1 (r <= 0: no widening).
Counts bucket_counts(int w, int h, const std::vector<const CanvasLine*>& pred, const std::vector<const CanvasLine*>& gt,
                     const std::vector<const CanvasLine*>& crowd, int64_t r);

// dst = dilation of src by the elliptical element of radius r (r >= 1).
void dilate_ellipse(const cv::Mat& src, cv::Mat& dst, int r);

}  // namespace kd::rasterscore
