#include "pixels.h"

#include <ATen/Parallel.h>

#include <algorithm>

namespace kd::tilewalk {

namespace {

// Row j of window (x0, y0, w) of `img` into the three planes at r, g, b.
inline void row_to_planes(const Rgb8View& img, int64_t x0, int64_t y, int64_t w, float padv, float* r, float* g,
                          float* b) {
  if (y < 0 || y >= img.height) {
    std::fill(r, r + w, padv);
    std::fill(g, g + w, padv);
    std::fill(b, b + w, padv);
    return;
  }
  // [xa, xb) is the part of the row inside the image, in window columns.
  const int64_t xa = std::clamp<int64_t>(-x0, 0, w);
  const int64_t xb = std::clamp<int64_t>(img.width - x0, xa, w);
  std::fill(r, r + xa, padv);
  std::fill(g, g + xa, padv);
  std::fill(b, b + xa, padv);
  const uint8_t* src = img.data + y * img.row_stride + (x0 + xa) * 3;
  const int64_t n = xb - xa;
  float* rr = r + xa;
  float* gg = g + xa;
  float* bb = b + xa;
  for (int64_t i = 0; i < n; ++i) {
    rr[i] = static_cast<float>(src[3 * i]) / 255.0f;
    gg[i] = static_cast<float>(src[3 * i + 1]) / 255.0f;
    bb[i] = static_cast<float>(src[3 * i + 2]) / 255.0f;
  }
  std::fill(r + xb, r + w, padv);
  std::fill(g + xb, g + w, padv);
  std::fill(b + xb, b + w, padv);
}

}  // namespace

void window_to_planes(const Rgb8View& img, int64_t x0, int64_t y0, int64_t w, int64_t h, uint8_t pad, float* dst) {
  const float padv = static_cast<float>(pad) / 255.0f;
  const int64_t plane = w * h;
  for (int64_t j = 0; j < h; ++j)
    row_to_planes(img, x0, y0 + j, w, padv, dst + j * w, dst + plane + j * w, dst + 2 * plane + j * w);
}

void windows_to_batch(const Rgb8View* imgs, const int64_t* xs, const int64_t* ys, int64_t n, int64_t w, int64_t h,
                      uint8_t pad, float* dst) {
  const float padv = static_cast<float>(pad) / 255.0f;
  const int64_t plane = w * h;
  const int64_t rows = n * h;
  // About 64 KiB of output per task.
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(1, 3 * w));
  at::parallel_for(0, rows, grain, [&](int64_t begin, int64_t end) {
    for (int64_t k = begin; k < end; ++k) {
      const int64_t i = k / h, j = k % h;
      float* base = dst + i * 3 * plane + j * w;
      row_to_planes(imgs[i], xs[i], ys[i] + j, w, padv, base, base + plane, base + 2 * plane);
    }
  });
}

}  // namespace kd::tilewalk
