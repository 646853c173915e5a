// Scaled dot-product attention (this torch has no fused kernel of its own).
#pragma once
#include <ATen/ATen.h>
#include <c10/util/Optional.h>

namespace kd {

// softmax(q·kᵀ·scale + mask)·v for q (..., Nq, E), k (..., S, E), v (..., S, Ev),
// the leading dimensions broadcasting as in matmul; returns (..., Nq, Ev).
//
// `mask` broadcasts to (..., Nq, S) and is either
//   - boolean, the keep form: true where the query may attend to the key, or
//   - floating, an additive bias on the scores (-inf blocks a key).
// A query whose keys are all blocked gets a zero output row (and zero
// gradients through it) instead of the NaN that a softmax over nothing gives.
//
// `dropout_p` > 0 drops attention weights with that probability (pass 0.0
// outside training); `scale` defaults to 1/sqrt(E).
//
// 4-D float32 CPU attention without dropout, autocast or tracing, with a
// boolean mask or none, runs as one fused step with a backward of its own
// (the products of every (batch, head) slice through kd/slice_gemm.h); a
// second derivative goes through the plain ops.  Everything else runs the
// same math op by op through the dispatcher, so autograd and autocast apply
// as to the ops written in Python.
at::Tensor sdpa(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                const c10::optional<at::Tensor>& mask = c10::nullopt, double dropout_p = 0.0,
                c10::optional<double> scale = c10::nullopt);

}  // namespace kd
