#include "raster.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <limits>

namespace kd::targets {

int32_t to_cell(double c, double stride) {
  const double r = std::nearbyint(c / stride);  // default rounding: ties to even
  if (!(r >= -2147483648.0 && r < 2147483648.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

void draw_lines(cv::Mat& mask, const std::vector<geom::Path>& lines, double stride, int thickness) {
  std::vector<cv::Point> pts;
  for (const geom::Path& p : lines) {
    if (p.n < 2) continue;
    pts.resize(p.n);
    for (size_t i = 0; i < p.n; ++i) pts[i] = cv::Point(to_cell(p.x(i), stride), to_cell(p.y(i), stride));
    const cv::Point* ptr = pts.data();
    const int npts = static_cast<int>(pts.size());
    cv::polylines(mask, &ptr, &npts, 1, false, cv::Scalar(1), thickness, cv::LINE_8, 0);
  }
}

bool heat_channel(const cv::Mat& mask, double sigma, float* out) {
  if (cv::countNonZero(mask) == 0) return false;
  cv::Mat inv = 1 - mask;  // line cells 0, others 1
  cv::Mat dist;
  cv::distanceTransform(inv, dist, cv::DIST_L2, cv::DIST_MASK_3, CV_32F);
  // float32 arithmetic as the array formula does it: -(d * d) / float(2 sigma^2)
  const float denom = static_cast<float>(2.0 * sigma * sigma);
  // The distances of a mask-3 transform take few distinct values: remember the
  // last value seen per bucket so most cells skip the exponential.
  constexpr size_t kBuckets = 4096;
  std::vector<uint32_t> keys(kBuckets, 0xFFFFFFFFu);  // a NaN pattern no distance has
  std::vector<float> vals(kBuckets, 0.0f);
  const int rows = dist.rows, cols = dist.cols;
  for (int r = 0; r < rows; ++r) {
    const float* d = dist.ptr<float>(r);
    float* o = out + static_cast<size_t>(r) * cols;
    for (int c = 0; c < cols; ++c) {
      const float v = d[c];
      uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      const size_t slot = (bits ^ (bits >> 13)) & (kBuckets - 1);
      if (keys[slot] == bits) {
        o[c] = vals[slot];
        continue;
      }
      const float e = -(v * v) / denom;
      const float h = static_cast<float>(std::exp(static_cast<double>(e)));
      keys[slot] = bits;
      vals[slot] = h;
      o[c] = h;
    }
  }
  return true;
}

}  // namespace kd::targets
