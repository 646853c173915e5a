// Normalisation layers in 32-bit float under mixed precision.
//
// CUDA autocast runs group_norm in float32; CPU autocast leaves it alone, so a
// bfloat16 convolution output would meet float32 weights.  Every normalisation
// a forward pass computes, directly or by calling the layer, goes through
// these helpers so the rule is the same on both paths.
#pragma once
#include <ATen/core/Tensor.h>
#include <pybind11/pybind11.h>

namespace kd {
namespace py = pybind11;

// `t` in float32 when autocast is on for `device` and `t` is a floating
// tensor other than float64; `t` itself otherwise (also when undefined).
at::Tensor norm_precision(const at::Tensor& t, c10::DeviceType device);

// at::group_norm(x, groups, weight, bias, eps) with x, weight and bias in
// norm_precision for x's device.
at::Tensor group_norm(const at::Tensor& x, int64_t groups, const at::Tensor& weight, const at::Tensor& bias,
                      double eps);

// True for the normalisation layers this rule covers (torch.nn.GroupNorm and
// its subclasses).
bool is_norm_layer(py::handle layer);

}  // namespace kd
