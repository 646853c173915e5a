#include "kd/linear.h"

#include <ATen/autocast_mode.h>
#include <torch/csrc/jit/frontend/tracer.h>

namespace kd {
namespace {

// Below this many multiply-adds the call overhead of oneDNN outweighs it.
constexpr int64_t kMinMacs = int64_t(1) << 18;

}  // namespace

bool onednn_products(const at::Tensor& t) {
  if (!t.defined() || !t.device().is_cpu() || t.layout() != at::kStrided || t.scalar_type() != at::kFloat)
    return false;
  if (!at::hasMKLDNN() || !at::globalContext().userEnabledMkldnn()) return false;
  if (at::autocast::is_cpu_enabled()) return false;
  if (torch::jit::tracer::isTracing()) return false;
  return true;
}

at::Tensor linear(const at::Tensor& x, const at::Tensor& w, const c10::optional<at::Tensor>& b) {
  const bool has_bias = b && b->defined();
  // Measured on OpenBLAS (the system BLAS set-up installs): the 1x1
  // convolution wins for the forward product alone (1.1-1.7x at 4800x256 by
  // 256x256 and above), but its backward is slower than the BLAS one, so a
  // product that autograd records stays at::linear.
  if (at::GradMode::is_enabled() &&
      (x.requires_grad() || w.requires_grad() || (has_bias && b->requires_grad())))
    return at::linear(x, w, b);
  bool fast = x.dim() >= 1 && w.dim() == 2 && x.size(-1) == w.size(1) && onednn_products(x) &&
              onednn_products(w) && (!has_bias || onednn_products(*b));
  const int64_t K = fast ? w.size(1) : 0, N = fast ? w.size(0) : 0;
  const int64_t M = (fast && K > 0) ? x.numel() / K : 0;
  if (!fast || M == 0 || N == 0 || K == 0 || M * N * K < kMinMacs) return at::linear(x, w, b);

  at::Tensor x2 = x.reshape({M, K});
  if (x2.stride(1) != 1 || x2.stride(0) != K) x2 = x2.contiguous();
  // (M, K) rows read as a 1 x K x M x 1 channels-last image; the 1x1
  // convolution with the (N, K) weight gives (M, N) rows again.
  at::Tensor img = x2.view({1, M, 1, K}).permute({0, 3, 1, 2});
  at::Tensor y = at::mkldnn_convolution(img, w.contiguous().view({N, K, 1, 1}),
                                        has_bias ? c10::optional<at::Tensor>(*b) : c10::nullopt,
                                        {0, 0}, {1, 1}, {1, 1}, 1);
  std::vector<int64_t> sizes = x.sizes().vec();
  sizes.back() = N;
  at::Tensor rows = y.permute({0, 2, 3, 1});
  // A channels-last result already is the (M, N) rows: re-view it without
  // autograd's view tracking, so that callers may overwrite it in place as
  // they may overwrite at::linear's result (the convolution keeps only its
  // inputs for the backward pass).
  if (y.is_contiguous(at::MemoryFormat::ChannelsLast)) return at::_unsafe_view(rows, sizes);
  return rows.reshape(sizes);
}

}  // namespace kd
