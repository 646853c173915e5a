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

void draw_lines(cv::Mat& mask, const std::vector<geom::Path>& lines, double stride, int thickness, int value,
                const std::function<void()>& poll) {
  // About this many pixels are painted between two polls (tens of ms).
  constexpr double kBudget = double(1 << 24);
  const double width = thickness > 1 ? double(thickness) : 1.0;
  double painted = 0.0;
  std::vector<cv::Point> pts;
  for (const geom::Path& p : lines) {
    if (p.n < 2) continue;
    pts.resize(p.n);
    for (size_t i = 0; i < p.n; ++i) pts[i] = cv::Point(to_cell(p.x(i), stride), to_cell(p.y(i), stride));
    // A long line is drawn as consecutive runs sharing their end vertex, the
    // same pixels as one polyline (each run's caps fall on pixels the
    // neighbouring run paints anyway), with a poll between the runs.
    size_t start = 0;
    for (size_t i = 1; i < pts.size(); ++i) {
      painted += (std::fabs(double(pts[i].x) - pts[i - 1].x) + std::fabs(double(pts[i].y) - pts[i - 1].y) + 1.0) * width;
      if (i + 1 < pts.size() && !(painted < kBudget) && poll) {
        const cv::Point* ptr = pts.data() + start;
        const int npts = static_cast<int>(i + 1 - start);
        cv::polylines(mask, &ptr, &npts, 1, false, cv::Scalar(value), thickness, cv::LINE_8, 0);
        start = i;
        painted = 0.0;
        poll();
      }
    }
    const cv::Point* ptr = pts.data() + start;
    const int npts = static_cast<int>(pts.size() - start);
    cv::polylines(mask, &ptr, &npts, 1, false, cv::Scalar(value), thickness, cv::LINE_8, 0);
    if (!(painted < kBudget) && poll) {
      painted = 0.0;
      poll();
    }
  }
}

bool heat_channel(const cv::Mat& inv, double sigma, float* out) {
  // No line cell (no zero): the channel stays as it is.
  if (cv::countNonZero(inv) == inv.rows * inv.cols) return false;
  // The distances are written straight into the channel, then mapped in place.
  cv::Mat dist(inv.rows, inv.cols, CV_32F, out);
  cv::distanceTransform(inv, dist, cv::DIST_L2, cv::DIST_MASK_3, CV_32F);
  // float32 arithmetic as the array formula does it: -(d * d) / float(2 sigma^2)
  const float denom = static_cast<float>(2.0 * sigma * sigma);
  // The distances of a mask-3 transform take few distinct values: remember the
  // last value seen per bucket so most cells skip the exponential.
  constexpr size_t kBuckets = 4096;
  std::vector<uint32_t> keys(kBuckets, 0xFFFFFFFFu);  // a NaN pattern no distance has
  std::vector<float> vals(kBuckets, 0.0f);
  const size_t cells = static_cast<size_t>(inv.rows) * static_cast<size_t>(inv.cols);
  for (size_t i = 0; i < cells; ++i) {
    const float v = out[i];
    const float e = -(v * v) / denom;
    // exp(e) below 2^-150 rounds to a float32 zero
    if (e < -104.0f) {
      out[i] = 0.0f;
      continue;
    }
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const size_t slot = (bits ^ (bits >> 13)) & (kBuckets - 1);
    if (keys[slot] == bits) {
      out[i] = vals[slot];
      continue;
    }
    const float h = static_cast<float>(std::exp(static_cast<double>(e)));
    keys[slot] = bits;
    vals[slot] = h;
    out[i] = h;
  }
  return true;
}

}  // namespace kd::targets
