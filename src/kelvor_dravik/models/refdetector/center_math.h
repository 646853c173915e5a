// Tensor math of the centre-point detector: the convolution blocks of its
// trunk and heads, and the decoding of its dense maps into detection slots.
#pragma once
#include <ATen/ATen.h>

namespace kd {
namespace refdetector {

// 3x3 convolution (no bias, padding 1) -> group norm -> in-place ReLU.
at::Tensor conv_gn_relu(const at::Tensor& x, const at::Tensor& conv_w, int64_t groups, const at::Tensor& gn_w,
                        const at::Tensor& gn_b, double eps);

// The head's 1x1 projection, result in 32-bit float.
at::Tensor project_out(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b);

struct Decoded {
  at::Tensor logits;  // (B, N, K) float32
  at::Tensor points;  // (B, N, P, 2) float32
};

// Peaks of the centre heatmap (3x3 suppression), best first, one top-k over
// all classes and cells of an image; vertices = midpoint (cell + subpixel) +
// offsets, clamped to [0, 1].  Slots without a peak (fewer peaks than slots,
// or fewer cells than slots) hold `neg_logit` at every class and zero points.
// Channel counts must have been checked by the caller.
Decoded decode(const at::Tensor& center_logits, const at::Tensor& offsets, const at::Tensor& subpixel,
               int64_t num_slots, int64_t p_max, double neg_logit);

}  // namespace refdetector
}  // namespace kd
