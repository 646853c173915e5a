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

// An owned snapshot of any iterable: a new tuple of strong references to its
// items (a tuple is its own snapshot), with the interpreter's TypeError for
// what is not iterable.  C++ walks the snapshot, never the caller's own list
// or dict: a py::list(x) of a list is that very list, and a __str__,
// __float__, __index__, __array__, __getitem__, __eq__ or __hash__ reached
// while walking it may shrink it and free the item being read.  Every size
// is the snapshot's size; an item read from it stays alive while it is held.
inline py::tuple snapshot(py::handle iterable) {
  return py::reinterpret_steal<py::tuple>(steal(PySequence_Tuple(iterable.ptr())).release());
}
// A mapping's (key, value) pairs taken once, as strong references: a new list
// of 2-tuples (dict.items() of a dict; mapping.items() otherwise, checked).
inline py::list snapshot_items(py::handle mapping) {
  PyObject* m = mapping.ptr();
  py::object items = steal(PyDict_CheckExact(m) ? PyDict_Items(m) : PyMapping_Items(m));
  if (!PyDict_CheckExact(m)) {
    for (py::handle pair : items)
      if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
        raise(PyExc_ValueError, "items must return 2-tuples");
  }
  return py::reinterpret_steal<py::list>(items.release());
}

// Long C++ loops poll for signals with the GIL held: a Ctrl-C (or any signal
// whose Python handler raises) ends the call with that exception, raised
// here.  `SignalPoll poll(n)` checks once every n ticks.
inline void check_signals() {
  if (PyErr_CheckSignals() < 0) raise_pending();
}
class SignalPoll {
 public:
  explicit SignalPoll(size_t interval) : interval_(interval ? interval : 1) {}
  void tick(size_t steps = 1) {
    count_ += steps;
    if (count_ >= interval_) {
      count_ = 0;
      check_signals();
    }
  }

 private:
  size_t interval_, count_ = 0;
};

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
