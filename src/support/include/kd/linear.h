// Dense products on the CPU through oneDNN.
//
// This torch is linked against the reference BLAS, whose single-threaded
// float32 GEMM is one to two orders of magnitude slower than oneDNN, which
// torch also carries.  `kd::linear` keeps at::linear's semantics but routes
// large float32 CPU products through oneDNN's 1x1 convolution (no copies: the
// rows of x are read as a channels-last image); everything else, and every
// call under autocast or while tracing, is at::linear itself.  Results differ
// from at::linear only by float rounding (a different summation order).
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
