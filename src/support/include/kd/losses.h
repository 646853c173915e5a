// Small pieces shared by the training losses: the compute type of a loss
// input, the interpreter's printed form of a shape, and the reduction names.
#pragma once
#include <ATen/core/Tensor.h>
#include <pybind11/pybind11.h>

#include <string>

namespace kd {
namespace losses {
namespace py = pybind11;

// Losses compute in 32-bit float whatever the input type (64-bit float
// included).
at::Tensor compute_type(const at::Tensor& t);
// The same conversion for a second tensor, matched to the first's type.
at::Tensor like_compute(const at::Tensor& t, const at::Tensor& ref);

// A shape printed as the interpreter prints a tuple: (2, 3), (5,), ().
std::string shape_text(const at::Tensor& t);

enum class Reduction { Sum, None, Mean };
// Reads a reduction argument: "sum" and "none" (and "mean" when allowed);
// anything else raises ValueError("unknown reduction " + repr(value)).
Reduction parse_reduction(py::handle value, bool allow_mean);
// Applies a reduction to a per-element tensor.
at::Tensor reduce(const at::Tensor& per, Reduction r);

}  // namespace losses
}  // namespace kd
