/*
 * Brings small pieces of Python behaviour to C++: sequence unpacking, strict zip, and attribute or
 * mapping lookup with a default. Callers get a result or a thrown exception. Unpacking sends a
 * count mismatch through one checker, and the zip class words its errors like the length-only
 * check beside it. The code works on Python objects throughout, so the GIL must be held.
 */
#include "kd/pyglue.h"

#include <string>

#include "kd/errors.h"

namespace kd {

// `out` must have room for n objects. A wrong count from a tuple or list leaves it untouched,
// while an iterator that ends early or fails has already filled the leading slots.
void unpack_into(py::handle obj, size_t n, py::object* out) {
  PyObject* o = obj.ptr();
  if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
    const Py_ssize_t got = PySequence_Fast_GET_SIZE(o);
    if (got == static_cast<Py_ssize_t>(n)) {
      for (size_t i = 0; i < n; ++i) out[i] = borrow(PySequence_Fast_GET_ITEM(o, static_cast<Py_ssize_t>(i)));
      return;
    }
    check_unpack(got, static_cast<int64_t>(n));
  }
  PyObject* it = PyObject_GetIter(o);
  if (!it) {
    // The interpreter rewrites only the plain "not iterable" failure.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(o)->tp_iter == nullptr && !PySequence_Check(o)) {
      PyErr_Clear();
      // The interpreter's own format: the type name cut at 200 bytes.
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(o)->tp_name);
    }
    raise_pending();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  for (size_t i = 0; i < n; ++i) {
    PyObject* v = PyIter_Next(it);
    if (!v) {
      if (PyErr_Occurred()) raise_pending();
      check_unpack(static_cast<int64_t>(i), static_cast<int64_t>(n));  // not enough values
    }
    out[i] = py::reinterpret_steal<py::object>(v);
  }
  // One item past n is pulled to prove the iterator is exhausted; a longer one loses that item and
  // the rest stays unread.
  PyObject* extra = PyIter_Next(it);
  if (extra) {
    Py_DECREF(extra);
    check_unpack(static_cast<int64_t>(n) + 1, static_cast<int64_t>(n));  // too many values
  }
  if (PyErr_Occurred()) raise_pending();
}

void check_unpack(int64_t got, int64_t n) {
  if (got > n) raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
  if (got < n)
    raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " + std::to_string(got) +
                      ")");
}

void check_zip(size_t len1, size_t len2) {
  if (len1 < len2) raise_value_error("zip() argument 2 is longer than argument 1");
  if (len1 > len2) raise_value_error("zip() argument 2 is shorter than argument 1");
}

StrictZip::StrictZip(py::handle a, py::handle b)
    : a_(steal(PyObject_GetIter(a.ptr()))), b_(steal(PyObject_GetIter(b.ptr()))) {}

// When the first iterator ends, the second is still asked for one item, so lengths 2 and 3 fail on
// the third call instead of returning false. `x` is already assigned if the second one runs short.
bool StrictZip::next(py::object* x, py::object* y) {
  PyObject* va = PyIter_Next(a_.ptr());
  if (!va) {
    if (PyErr_Occurred()) raise_pending();
    PyObject* vb = PyIter_Next(b_.ptr());
    if (vb) {
      Py_DECREF(vb);
      raise_value_error("zip() argument 2 is longer than argument 1");
    }
    if (PyErr_Occurred()) raise_pending();
    return false;
  }
  *x = py::reinterpret_steal<py::object>(va);
  PyObject* vb = PyIter_Next(b_.ptr());
  if (!vb) {
    if (PyErr_Occurred()) raise_pending();
    raise_value_error("zip() argument 2 is shorter than argument 1");
  }
  *y = py::reinterpret_steal<py::object>(vb);
  return true;
}

py::object attr_or(py::handle o, const char* name, py::handle dflt) {
  PyObject* v = PyObject_GetAttrString(o.ptr(), name);
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
  PyErr_Clear();
  return py::reinterpret_borrow<py::object>(dflt);
}

// An exact dict is read directly; a subclass goes through its own `get`, so overrides count.
py::object get_or(py::handle mapping, PyObject* key, py::handle dflt) {
  if (PyDict_CheckExact(mapping.ptr())) {
    // The result is borrowed, and null means either a missing key or a failed hash or comparison,
    // which only the error state tells apart.
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key);
    if (v) return borrow(v);
    if (PyErr_Occurred()) raise_pending();
    return py::reinterpret_borrow<py::object>(dflt);
  }
  static PyObject* get = PyUnicode_InternFromString("get");
  py::object method = attr(mapping, get);
  return steal(PyObject_CallFunctionObjArgs(method.ptr(), key, dflt.ptr(), nullptr));
}

py::object get_or(py::handle mapping, const char* key, py::handle dflt) {
  py::object k = steal(PyUnicode_FromString(key));
  return get_or(mapping, k.ptr(), dflt);
}

}  // namespace kd
