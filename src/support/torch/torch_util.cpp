/*
 * Reads submodules and parameters of Python torch modules straight from their instance dicts, and
 * tests whether a module is plain enough to be handled without its Python call. The exact-type and
 * hook tests gate the direct path in linear_call and underlie the layer and sequential predicates.
 * A module that fails them in linear_call still runs, through call_tensor. Everything here touches
 * Python objects, so the caller must hold the GIL.
 */
#include "kd/torch_util.h"

#include <torch/csrc/autograd/python_variable.h>

#include "kd/autocast.h"
#include "kd/errors.h"
#include "kd/linear.h"
#include "kd/norm.h"
#include "kd/pyclass.h"
#include "kd/pyobj.h"

namespace kd {
namespace {

PyObject* interned(const char* s) {
  // Interned once and never released (safe after interpreter shutdown).
  return PyUnicode_InternFromString(s);
}

// Borrowed entry `key` of the dict attribute `dict_name` in the instance
// dict of `obj`, or nullptr.
PyObject* instance_dict_entry(py::handle obj, PyObject* dict_name, const char* key) {
  PyObject** dp = _PyObject_GetDictPtr(obj.ptr());
  if (!dp || !*dp) return nullptr;
  PyObject* sub = PyDict_GetItemWithError(*dp, dict_name);
  if (!sub) {
    if (PyErr_Occurred()) raise_pending();
    return nullptr;
  }
  if (!PyDict_Check(sub)) return nullptr;
  // The entry is borrowed from the dict, so a caller that keeps it past a change to the module
  // must take its own reference.
  PyObject* entry = PyDict_GetItemString(sub, key);
  return entry;
}

bool dict_nonempty(PyObject* d) { return d && PyDict_Check(d) && PyDict_GET_SIZE(d) > 0; }

}  // namespace

at::Tensor tensor_item(py::handle mapping, const char* key) {
  return py::cast<at::Tensor>(getitem(mapping, py::str(key)));
}

py::object submodule(py::handle module, const char* name) {
  static PyObject* k_modules = interned("_modules");
  PyObject* m = instance_dict_entry(module, k_modules, name);
  if (m) return py::reinterpret_borrow<py::object>(m);
  return module.attr(name);
}

at::Tensor parameter(py::handle module, const char* name) {
  static PyObject* k_params = interned("_parameters");
  PyObject* p = instance_dict_entry(module, k_params, name);
  py::object obj = p ? py::reinterpret_borrow<py::object>(p) : py::object(module.attr(name));
  // A parameter registered as None, such as the bias of a layer built with bias=False, comes back
  // as an undefined tensor, so test defined() before use.
  if (obj.is_none()) return at::Tensor();
  if (!THPVariable_Check(obj.ptr())) raise_type_error(std::string(name) + " is not a tensor");
  return THPVariable_Unpack(obj.ptr());
}

bool hooks_free(py::handle module) {
  static PyObject* names[3] = {interned("_forward_hooks"), interned("_forward_pre_hooks"),
                               interned("_backward_hooks")};
  PyObject** dp = _PyObject_GetDictPtr(module.ptr());
  // Without an instance dict the absence of hooks can't be shown, so the answer is the cautious
  // one.
  if (!dp || !*dp) return false;
  for (PyObject* n : names) {
    PyObject* d = PyDict_GetItemWithError(*dp, n);
    if (!d && PyErr_Occurred()) raise_pending();
    if (dict_nonempty(d)) return false;
  }
  static const char* globals[3] = {"_global_forward_hooks", "_global_forward_pre_hooks",
                                   "_global_backward_hooks"};
  for (const char* g : globals)
    if (dict_nonempty(import_attr("torch.nn.modules.module", g).ptr())) return false;
  return true;
}

at::Tensor call_tensor(py::handle fn, const at::Tensor& x) {
  // THPVariable_Wrap returns a new reference, hence steal; null means a Python error is already
  // set.
  py::object arg = py::reinterpret_steal<py::object>(THPVariable_Wrap(x));
  if (!arg) raise_pending();
  py::object r = fn(arg);
  if (!THPVariable_Check(r.ptr())) raise_type_error("module did not return a tensor");
  return THPVariable_Unpack(r.ptr());
}

bool exact_type(py::handle obj, const char* module, const char* name) {
  // Pointer identity rejects subclasses, which may override forward.
  return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(import_attr(module, name).ptr());
}

bool own_parameter(py::handle module, const char* name) {
  static PyObject* k_params = interned("_parameters");
  // The key alone counts, so a parameter registered as None also gives true.
  return instance_dict_entry(module, k_params, name) != nullptr;
}

bool plain_layer(py::handle layer, const char* type) {
  if (!exact_type(layer, "torch.nn", type) || !hooks_free(layer)) return false;
  const std::string t(type);
  // With another padding mode, Conv2d pads the input in a separate step before convolving.
  if (t == "Conv2d") return own_parameter(layer, "weight") && layer.attr("padding_mode").cast<std::string>() == "zeros";
  if (t == "Linear") return own_parameter(layer, "weight");
  return true;
}

bool plain_sequential(py::handle seq, std::initializer_list<const char*> types) {
  if (!exact_type(seq, "torch.nn", "Sequential") || !hooks_free(seq)) return false;
  if (py::len(seq) != types.size()) return false;
  size_t i = 0;
  for (const char* t : types) {
    // Children are matched by position: for {"Linear", "ReLU"}, "0" must be a Linear and "1" a
    // ReLU.
    if (!plain_layer(submodule(seq, std::to_string(i++).c_str()), t)) return false;
  }
  return true;
}

at::Tensor call_sequential(py::handle seq, const at::Tensor& x) {
  // Under autocast the children are called one by one, so that the input of each norm layer can
  // first pass through norm_precision.
  if (!autocast_enabled(x.device().type())) return call_tensor(seq, x);
  at::Tensor y = x;
  for (py::handle sub : seq) {
    if (is_norm_layer(sub)) y = norm_precision(y, y.device().type());
    y = call_tensor(sub, y);
  }
  return y;
}

at::Tensor linear_call(py::handle module, const at::Tensor& x) {
  // The released reference is never dropped, which keeps the cached type pointer valid.
  static PyObject* linear_type = import_attr("torch.nn", "Linear").release().ptr();
  if (Py_TYPE(module.ptr()) == reinterpret_cast<PyTypeObject*>(linear_type) && hooks_free(module)) {
    static PyObject* k_params = interned("_parameters");
    PyObject* w = instance_dict_entry(module, k_params, "weight");
    PyObject* b = instance_dict_entry(module, k_params, "bias");
    // A missing or None bias means no bias; a weight or bias of an unexpected kind falls through
    // to the ordinary call.
    if (w && THPVariable_Check(w) && (!b || b == Py_None || THPVariable_Check(b))) {
      c10::optional<at::Tensor> bias;
      if (b && b != Py_None) bias = THPVariable_Unpack(b);
      return kd::linear(x, THPVariable_Unpack(w), bias);
    }
  }
  return call_tensor(module, x);
}

}  // namespace kd
