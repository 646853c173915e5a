/*
 * Averages point features into one vector per instance slot and runs the line heatmap's
 * convolution stack from weight tensors passed in by the caller.
 */
#include "head_math.h"

#include "kd/norm.h"

namespace kd {
namespace heads {

at::Tensor pool_instances(const at::Tensor& hs, int64_t p_max) {
  const int64_t b = hs.size(0), n = hs.size(1), d = hs.size(2);
  // With N = 40 and p_max = 20 the view is (B, 2, 20, D) and the mean gives (B, 2, D); p_max must
  // be non-zero.
  return hs.view({b, n / p_max, p_max, d}).mean(2);
}

int64_t heatmap_groups(int64_t mid) {
  // For mid = 48, 32 leaves a remainder of 16, so g halves to 16.
  int64_t g = 32;
  while (g > 1 && mid % g != 0) g /= 2;
  return g;
}

namespace {

at::Tensor group_norm(const at::Tensor& x, const GroupNormParams& gn) {
  return kd::group_norm(x, gn.groups, gn.weight, gn.bias, gn.eps);
}

}  // namespace

at::Tensor heatmap_forward(const at::Tensor& p2, const at::Tensor& conv0, const GroupNormParams& gn1,
                           const at::Tensor& conv3, const GroupNormParams& gn4, const at::Tensor& out_w,
                           const at::Tensor& out_b) {
  at::Tensor x = at::conv2d(p2, conv0, {}, {1, 1}, {1, 1});
  x = group_norm(x, gn1);
  x.relu_();
  x = at::conv2d(x, conv3, {}, {1, 1}, {1, 1});
  x = group_norm(x, gn4);
  x.relu_();
  x = at::conv2d(x, out_w, out_b);
  return x.to(at::kFloat);
}

}  // namespace heads
}  // namespace kd
