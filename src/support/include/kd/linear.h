// Dense products on the CPU through oneDNN.
//
// `kd::linear` keeps at::linear's semantics but routes large float32 CPU
// products that autograd does not record (inference, torch.no_grad) through
// oneDNN's 1x1 convolution (no copies: the rows of x are read as a
// channels-last image), which beats torch's product on the system BLAS
// (OpenBLAS) there.  Everything else (products that need a backward pass,
// where the BLAS backward is faster, small products, calls under autocast
// or while tracing) is at::linear itself.  Results differ from at::linear
// only by float rounding (a different summation order).
#pragma once
#include <ATen/ATen.h>
#include <c10/util/Optional.h>

namespace kd {

// True when a float32 product over `t` may take the oneDNN route: a strided
// CPU float32 tensor, oneDNN enabled in torch, CPU autocast off, no tracing.
bool onednn_products(const at::Tensor& t);

// x·wᵀ + b for x (..., K), w (N, K), b (N) or none: at::linear's result.
at::Tensor linear(const at::Tensor& x, const at::Tensor& w, const c10::optional<at::Tensor>& b = c10::nullopt);

}  // namespace kd
