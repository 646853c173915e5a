// Quick access to the parts of torch.nn modules from C++ forward passes.
#pragma once
#include <ATen/core/Tensor.h>
#include <pybind11/pybind11.h>

namespace kd {
namespace py = pybind11;

// Submodule `name` registered on `module` (its `_modules` entry), looked up
// without going through nn.Module.__getattr__; falls back to getattr (with its
// AttributeError) when the name is not a registered submodule.
py::object submodule(py::handle module, const char* name);

// Registered parameter `name` of `module` (an undefined tensor when it is
// registered as None); falls back to getattr when not registered.
at::Tensor parameter(py::handle module, const char* name);

// True when calling `module` would run just its forward: no forward, pre- or
// backward hooks on it and no global module hooks.
bool hooks_free(py::handle module);

// module(x) for a linear layer.  A plain torch.nn.Linear without hooks is
// computed directly as kd::linear(x, weight, bias) (kd/linear.h: what its
// forward does, with large CPU float32 products through oneDNN); anything
// else (subclasses, replacements, hooked layers) is called through the
// interpreter.
at::Tensor linear_call(py::handle module, const at::Tensor& x);

// Calls a module (or any callable) with tensors and returns its tensor result.
at::Tensor call_tensor(py::handle fn, const at::Tensor& x);

}  // namespace kd
