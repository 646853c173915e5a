// 8-bit interleaved RGB windows to the model's 32-bit float planes.
#pragma once
#include <cstdint>

namespace kd::tilewalk {

// One window source: an interleaved H x W x 3 8-bit image with `row_stride`
// bytes per row (pixels are 3 bytes apart).
struct Rgb8View {
  const uint8_t* data;
  int64_t width;
  int64_t height;
  int64_t row_stride;
};

// Writes the w x h window of `img` whose top-left pixel is (x0, y0) as three
// float planes (R, G, B; each h x w, row-major) at `dst`, every value being
// float(v) / 255.0f; positions outside the image take `pad`.  `dst` holds
// 3 * w * h floats.
void window_to_planes(const Rgb8View& img, int64_t x0, int64_t y0, int64_t w, int64_t h, uint8_t pad, float* dst);

// The same for a batch: window i (origin xs[i], ys[i]) goes to
// dst + i * 3 * w * h.  Rows are spread over the tensor library's threads.
void windows_to_batch(const Rgb8View* imgs, const int64_t* xs, const int64_t* ys, int64_t n, int64_t w, int64_t h,
                      uint8_t pad, float* dst);

}  // namespace kd::tilewalk
