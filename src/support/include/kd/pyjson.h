// JSON text <-> Python objects, with the interpreter's json semantics.
//
// Reading gives dict/list/str/int/float/bool/None exactly as json.loads does;
// failures raise json.JSONDecodeError (a ValueError) with json's own message
// and position, UnicodeDecodeError for bytes that are not UTF-8, and
// RecursionError for nesting beyond the interpreter's recursion limit.
//
// Writing follows json.dumps(obj, indent=indent) with ensure_ascii and
// allow_nan: dict, list, tuple, str, int, float (subclasses included, e.g.
// numpy.float64), bool and None; keys str, int, float, bool or None; anything
// else raises json's TypeError ("Object of type ndarray is not JSON
// serializable"), a container met again inside itself raises
// ValueError("Circular reference detected").
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "kd/json_text.h"

namespace kd {
namespace py = pybind11;

// ---------------------------------------------------------------- reading

// Parses `text` into `doc`, raising the interpreter's error on failure.
void parse_json_or_raise(json::Document& doc, std::string_view text);
// A new Python object for a parsed value (dicts keep the last of duplicate
// keys at the place of the first).
py::object json_to_python(const json::Value& v);
// A Python str for a parsed string value or member key.
py::object json_str(const char* s, size_t n, uint8_t flags);
inline py::object json_str(const json::Value& v) { return json_str(v.s, v.n, v.flags); }

// ---------------------------------------------------------------- writing

// Appends `obj` as the next value of `w`.
void write_json(json::Writer& w, py::handle obj);
// Appends a member key the way json turns dict keys into strings.
void write_json_key(json::Writer& w, py::handle key);
// Appends a str object (any width, lone surrogates escaped).
void write_json_str(json::Writer& w, py::handle str);
void write_json_str_key(json::Writer& w, py::handle str);
// Appends an int object (any size).
void write_json_int(json::Writer& w, py::handle integer);

// Builds the writer for json's `indent` argument: None gives one line, an
// integer that many spaces per level (0 or less: line breaks only), a str
// that text per level.
json::Writer make_json_writer(std::string& out, py::handle indent);

}  // namespace kd
