// Checked wrappers around the interpreter's C API: every failure becomes the
// pending Python exception, raised through kd::raise_pending().
#pragma once
#include <pybind11/pybind11.h>

#include "kd/errors.h"

namespace kd {
namespace py = pybind11;

// Takes ownership of a new reference; a null result raises what is pending.
inline py::object steal(PyObject* o) {
  if (!o) raise_pending();
  return py::reinterpret_steal<py::object>(o);
}
inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// obj[key]; a plain dict is read directly and a missing key raises KeyError(key).
inline py::object getitem(py::handle obj, PyObject* key) {
  if (PyDict_CheckExact(obj.ptr())) {
    PyObject* v = PyDict_GetItemWithError(obj.ptr(), key);
    if (v) return borrow(v);
    if (PyErr_Occurred()) raise_pending();
    raise_key_error(py::handle(key));
  }
  return steal(PyObject_GetItem(obj.ptr(), key));
}
inline py::object getitem(py::handle obj, py::handle key) { return getitem(obj, key.ptr()); }

// The interpreter's comparison `a <op> b` (Py_LT, Py_EQ, ...) as a truth value.
inline bool rich_compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) raise_pending();
  return r != 0;
}
// The same comparison without the identity shortcut of rich_compare: the
// value's own answer, so that a NaN differs from itself.
inline bool compare_values(py::handle a, py::handle b, int op) {
  py::object r = steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
  int t = PyObject_IsTrue(r.ptr());
  if (t < 0) raise_pending();
  return t != 0;
}
// The comparison's result object itself (what `a == b` evaluates to).
inline py::object compare_object(py::handle a, py::handle b, int op) {
  return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// `item in container`, with the interpreter's errors.
inline bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) raise_pending();
  return r != 0;
}

// True when `o`'s type is exactly `type` (no subclasses).
inline bool is_exact(py::handle o, PyObject* type) { return reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())) == type; }

// operator.index(v) as a Py_ssize_t: OverflowError beyond its range, the
// interpreter's TypeError for what is not integer-like.
inline Py_ssize_t index_value(py::handle v) {
  Py_ssize_t n = PyNumber_AsSsize_t(v.ptr(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) raise_pending();
  return n;
}

// A module's own namespace, read at every lookup as the interpreter reads a
// module global: a name the user rebinds on the module (module.f = g) is the
// one the C++ code calls, and a name deleted from it raises NameError.
class ModuleNamespace {
 public:
  // Keeps m.__dict__ for the process.
  void bind(py::module_& m) { dict_ = py::object(m.attr("__dict__")).release().ptr(); }
  py::handle dict() const { return dict_; }
  // `name` is best an interned str kept by the caller (fastest lookup).
  py::object operator()(PyObject* name) const {
    PyObject* o = PyDict_GetItemWithError(dict_, name);
    if (!o) {
      if (PyErr_Occurred()) raise_pending();
      raise(PyExc_NameError, "name '" + std::string(PyUnicode_AsUTF8(name)) + "' is not defined");
    }
    return borrow(o);
  }
  py::object operator()(const char* name) const {
    py::object key = steal(PyUnicode_InternFromString(name));
    return (*this)(key.ptr());
  }

 private:
  PyObject* dict_ = nullptr;
};

}  // namespace kd
