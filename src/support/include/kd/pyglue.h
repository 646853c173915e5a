// The interpreter's own small semantics, exact to its messages, for C++ code
// that does what a line of Python does: unpacking (`a, b = x`), strict zip,
// getattr and mapping.get with a default.
#pragma once
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kd/pyobj.h"

namespace kd {
namespace py = pybind11;

// `out[0], ..., out[n-1] = obj`: an exact tuple or list of n items is read
// directly; anything else is iterated as the interpreter does (at most n + 1
// items taken), with its errors: TypeError "cannot unpack non-iterable T
// object", ValueError "not enough values to unpack (expected n, got k)" and
// "too many values to unpack (expected n)".
void unpack_into(py::handle obj, size_t n, py::object* out);
inline std::vector<py::object> unpack(py::handle obj, size_t n) {
  std::vector<py::object> out(n);
  unpack_into(obj, n, out.data());
  return out;
}
template <size_t N>
std::array<py::object, N> unpack(py::handle obj) {
  std::array<py::object, N> out;
  PyObject* o = obj.ptr();
  if ((PyTuple_CheckExact(o) || PyList_CheckExact(o)) && PySequence_Fast_GET_SIZE(o) == static_cast<Py_ssize_t>(N)) {
    for (size_t i = 0; i < N; ++i) out[i] = borrow(PySequence_Fast_GET_ITEM(o, static_cast<Py_ssize_t>(i)));
    return out;
  }
  unpack_into(obj, N, out.data());
  return out;
}
// The same errors for a value of known length `got` (a tensor's shape, a
// tuple already collected) unpacked into `n` names.
void check_unpack(int64_t got, int64_t n);

// zip(a, b, strict=True) for two inputs of known lengths: ValueError
// "zip() argument 2 is shorter than argument 1" / "... longer ..." when they
// differ.
void check_zip(size_t len1, size_t len2);
// zip(a, b, strict=True) step by step over two iterables, in the
// interpreter's order: next(a), then next(b).
class StrictZip {
 public:
  StrictZip(py::handle a, py::handle b);
  // The next pair; false at the common end; the interpreter's ValueError when
  // one input ends before the other.
  bool next(py::object* x, py::object* y);

 private:
  py::object a_, b_;
};

// o.name with the interpreter's errors.
inline py::object attr(py::handle o, const char* name) { return steal(PyObject_GetAttrString(o.ptr(), name)); }
inline py::object attr(py::handle o, PyObject* name) { return steal(PyObject_GetAttr(o.ptr(), name)); }
// getattr(o, name, dflt): only an AttributeError means absent; every other
// failure of the lookup propagates.  `dflt` may be a null handle (the result
// is then a null object when absent).
py::object attr_or(py::handle o, const char* name, py::handle dflt = py::handle());
// hasattr(o, name), with the same rule.
inline bool has_attr(py::handle o, const char* name) { return static_cast<bool>(attr_or(o, name, py::handle())); }

// mapping.get(key, dflt): a plain dict is read directly, anything else
// through its own get method.
py::object get_or(py::handle mapping, PyObject* key, py::handle dflt);
py::object get_or(py::handle mapping, const char* key, py::handle dflt);

}  // namespace kd
