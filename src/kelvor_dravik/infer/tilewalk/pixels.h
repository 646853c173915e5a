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
// dst + i * 3 * w * h.  With `threads`, rows are spread over the tensor
// library's threads.
void windows_to_batch(const Rgb8View* imgs, const int64_t* xs, const int64_t* ys, int64_t n, int64_t w, int64_t h,
                      uint8_t pad, float* dst, bool threads = true);

// windows_to_batch for the batches of one walk, each on the pool or on the
// calling thread alone, whichever has been faster per row.  On a busy machine
// a parallel region waits for threads the system has not run yet, and a
// batch of a few milliseconds' work can take many times longer on the pool
// than alone; on a free one the pool is faster.  The values are the same
// either way.
class BatchPacer {
 public:
  void convert(const Rgb8View* imgs, const int64_t* xs, const int64_t* ys, int64_t n, int64_t w, int64_t h,
               uint8_t pad, float* dst);

 private:
  struct Timing {
    double seconds = 0, rows = 0;
    double rate() const { return rows > 0 ? seconds / rows : 0; }
  };
  int64_t batch_ = 0, next_probe_ = 6;
  Timing alone_, par_;
};

}  // namespace kd::tilewalk
