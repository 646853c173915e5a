#include "head_math.h"

#include <ATen/Context.h>

#include "kd/autocast.h"

namespace kd {
namespace heads {

at::Tensor pool_instances(const at::Tensor& hs, int64_t p_max) {
  const int64_t b = hs.size(0), n = hs.size(1), d = hs.size(2);
  return hs.view({b, n / p_max, p_max, d}).mean(2);
}

int64_t heatmap_groups(int64_t mid) {
  int64_t g = 32;
  while (g > 1 && mid % g != 0) g /= 2;
  return g;
}

namespace {

// Group normalisation as autocast on CUDA runs it: in 32-bit float when
// mixed precision is on.  CPU autocast leaves group_norm alone, so a
// bfloat16 convolution output would otherwise meet 32-bit weights.
at::Tensor group_norm(const at::Tensor& x, const GroupNormParams& gn) {
  at::Tensor in = x, w = gn.weight, b = gn.bias;
  if (autocast_enabled(x.device().type())) {
    auto to32 = [](const at::Tensor& t) {
      return t.defined() && t.is_floating_point() && t.scalar_type() != at::kDouble ? t.to(at::kFloat) : t;
    };
    in = to32(in);
    w = to32(w);
    b = to32(b);
  }
  return at::group_norm(in, gn.groups, w, b, gn.eps, at::globalContext().userEnabledCuDNN());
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
