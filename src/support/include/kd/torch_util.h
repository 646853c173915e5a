// Quick access to the parts of torch.nn modules from C++ forward passes.
#pragma once
#include <ATen/core/Tensor.h>
#include <pybind11/pybind11.h>

namespace kd {
namespace py = pybind11;

// mapping[key] as a tensor (a plain dict read directly, KeyError(key) when
// absent, pybind11's cast error for what is not a tensor).
at::Tensor tensor_item(py::handle mapping, const char* key);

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

// ------------------------------------------- computing a layer directly
//
// A forward pass may compute a layer from its parameters only while calling
// the layer would do exactly that: the layer is still the torch.nn class it
// was built as (not a subclass or a replacement), has no hooks, and its
// weights are its own parameters (not a reparametrisation such as
// torch.nn.utils.parametrize, which turns them into computed properties).
// Otherwise the layer is called as a module.

// True when `obj`'s type is exactly `module`.`name` (no subclass).
bool exact_type(py::handle obj, const char* module, const char* name);
// True when `name` is registered in `module`'s own parameters.
bool own_parameter(py::handle module, const char* name);
// True when `layer` is exactly torch.nn.<type> without hooks; a Conv2d or
// Linear must also own its weight, and a Conv2d pad with zeros.
bool plain_layer(py::handle layer, const char* type);
// True when `seq` is exactly a torch.nn.Sequential without hooks whose
// children are plain layers (plain_layer) of `types`, in this order.
bool plain_sequential(py::handle seq, std::initializer_list<const char*> types);

// seq(x) for a Sequential (or any module) called as a module, with the
// normalisation layers among its children fed 32-bit input under mixed
// precision (kd/norm.h): with autocast on for x's device the children are
// called one by one.
at::Tensor call_sequential(py::handle seq, const at::Tensor& x);

}  // namespace kd
