// Tensor math of the prediction heads (ATen only).
#pragma once
#include <ATen/ATen.h>

#include <cstdint>

namespace kd {
namespace heads {

// Mean of the p_max point features of every instance slot: hs (B, N, D),
// N a multiple of p_max, viewed without copying as (B, N / p_max, p_max, D).
at::Tensor pool_instances(const at::Tensor& hs, int64_t p_max);

struct GroupNormParams {
  int64_t groups;
  at::Tensor weight, bias;
  double eps;
};

// Group count of the heatmap head's normalisations: the largest power of two
// not above 32 that divides `mid` (1 for odd `mid`).
int64_t heatmap_groups(int64_t mid);

// conv3x3 -> group norm -> ReLU, twice, then the 1x1 output convolution;
// 32-bit result.
at::Tensor heatmap_forward(const at::Tensor& p2, const at::Tensor& conv0, const GroupNormParams& gn1,
                           const at::Tensor& conv3, const GroupNormParams& gn4, const at::Tensor& out_w,
                           const at::Tensor& out_b);

}  // namespace heads
}  // namespace kd
