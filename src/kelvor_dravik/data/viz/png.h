// Lossless PNG encoding of 8-bit RGB images (plain C++).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kd {
namespace viz {

// PNG bytes of an h x w x 3 RGB image (row-major, channels R, G, B), with
// OpenCV's default PNG settings.  Throws std::runtime_error on failure.
std::string encode_png_rgb(const uint8_t* rgb, int h, int w);

}  // namespace viz
}  // namespace kd
