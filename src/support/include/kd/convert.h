// The interpreter's own conversions and truth test, callable from C++.
//
// These follow int(), float(), str() and bool() exactly: a boolean becomes 0
// or 1, a float is truncated toward zero, numeric text is parsed, and every
// failure raises the interpreter's own error for that conversion.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kd {
namespace py = pybind11;

py::object to_int(py::handle v);        // int(v), arbitrary precision
int64_t to_int64(py::handle v);         // int(v), then OverflowError outside int64
double to_float(py::handle v);          // float(v)
py::str to_str(py::handle v);           // str(v)
bool truth(py::handle v);               // bool(v)
std::string repr_text(py::handle v);    // repr(v) as UTF-8
// A str object's UTF-8 bytes.  Lone surrogates (file names read with
// surrogateescape, "\ud800" escapes) are kept as their 3-byte forms, so that
// text_object() gives the same str back.
std::string utf8(py::handle str_obj);
// A str from UTF-8 bytes made by utf8() (surrogates pass through).
py::str text_object(const std::string& s);

}  // namespace kd
