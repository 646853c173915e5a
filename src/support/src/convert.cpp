/*
 * Converts Python values to C++ numbers and text, and text back, through the CPython C API. A
 * failed call ends in raise_pending, which throws the pending Python error; only utf8 first
 * retries one kind of failure. New references are stolen into a pybind11 object or released by
 * hand. Text travels as UTF-8 in which lone surrogates are allowed.
 */
#include "kd/convert.h"

#include "kd/errors.h"

namespace kd {

py::object to_int(py::handle v) {
  PyObject* r = PyNumber_Long(v.ptr());
  if (!r) raise_pending();
  return py::reinterpret_steal<py::object>(r);
}

int64_t to_int64(py::handle v) {
  if (PyLong_CheckExact(v.ptr())) {
    long long x = PyLong_AsLongLong(v.ptr());
    // -1 is also a valid result, so it means failure only while a Python error is pending.
    if (x == -1 && PyErr_Occurred()) raise_pending();
    return x;
  }
  py::object i = to_int(v);
  long long x = PyLong_AsLongLong(i.ptr());
  if (x == -1 && PyErr_Occurred()) raise_pending();
  return x;
}

double to_float(py::handle v) {
  if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  PyObject* r = PyNumber_Float(v.ptr());
  if (!r) raise_pending();
  double x = PyFloat_AS_DOUBLE(r);
  Py_DECREF(r);
  return x;
}

py::str to_str(py::handle v) {
  PyObject* r = PyObject_Str(v.ptr());
  if (!r) raise_pending();
  return py::reinterpret_steal<py::str>(r);
}

bool truth(py::handle v) {
  int t = PyObject_IsTrue(v.ptr());
  if (t < 0) raise_pending();
  return t != 0;
}

std::string repr_text(py::handle v) {
  PyObject* r = PyObject_Repr(v.ptr());
  if (!r) raise_pending();
  py::object o = py::reinterpret_steal<py::object>(r);
  return utf8(o);
}

std::string utf8(py::handle s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (p) return std::string(p, static_cast<size_t>(n));
  // Strict UTF-8 refuses lone surrogates. That error alone is cleared and the text encoded again
  // with surrogatepass, which text_object can decode back.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) raise_pending();
  PyErr_Clear();
  PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
  if (!b) raise_pending();
  std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return out;
}

py::str text_object(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!o) raise_pending();
  return py::reinterpret_steal<py::str>(o);
}

}  // namespace kd
