/*
 * Wraps the caller's pixels without a copy, converts them to the BGR order imencode expects and
 * returns the PNG bytes.
 */
#include "png.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <stdexcept>
#include <vector>

namespace kd {
namespace viz {

std::string encode_png_rgb(const uint8_t* rgb, int h, int w) {
  // src is only read, so the caller's const buffer stays unchanged.
  cv::Mat src(h, w, CV_8UC3, const_cast<uint8_t*>(rgb));
  cv::Mat bgr;
  cv::cvtColor(src, bgr, cv::COLOR_RGB2BGR);
  std::vector<uchar> buf;
  if (!cv::imencode(".png", bgr, buf)) throw std::runtime_error("PNG encoding failed");
  return std::string(reinterpret_cast<const char*>(buf.data()), buf.size());
}

}  // namespace viz
}  // namespace kd
