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

}  // namespace kd
