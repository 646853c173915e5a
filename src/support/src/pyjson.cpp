/*
 * Converts both ways between JSON text and Python objects. Reading parses into a json::Document
 * under a depth limit, then builds Python objects recursively from its values, with parser errors
 * turned into Python exceptions. Writing walks the Python object with a recursive encoder that
 * feeds a json::Writer, sending strings, ints and keys through helpers that can also be called on
 * their own. The encoder keeps a stack of open containers to catch cycles and uses the
 * interpreter's recursion counter to bound depth.
 */
#include "kd/pyobj.h"
#include "kd/pyjson.h"

#include <cmath>
#include <vector>

#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyclass.h"

namespace kd {
namespace {

[[noreturn]] void raise_decode_error(std::string_view text, const json::Error& e) {
  if (e.kind == json::Error::Utf8) {
    // Let the interpreter's own codec report it (its message and offsets).
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (s) {  // not expected: the check above and the codec disagree
      Py_DECREF(s);
      raise_value_error("invalid UTF-8 at byte " + std::to_string(e.pos));
    }
    raise_pending();
  }
  if (e.kind == json::Error::Depth) {
    raise(PyExc_RecursionError, std::string("maximum recursion depth exceeded while decoding a JSON ") +
                                    (e.in_object ? "object" : "array") + " from a unicode string");
  }
  py::object cls = import_attr("json", "JSONDecodeError");
  // Surrogates encoded in the text would fail a strict decode and hide the syntax error.
  PyObject* doc = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
  if (!doc) raise_pending();
  py::object d = py::reinterpret_steal<py::object>(doc);
  // The parser counts bytes, JSONDecodeError counts characters: byte 6 of ["é" 1] is character 5,
  // because é takes two bytes.
  size_t pos = e.kind == json::Error::Bom ? 0 : json::utf8_chars(text, e.pos);
  py::object err = cls(py::str(e.msg), d, py::int_(pos));
  PyErr_SetObject(cls.ptr(), err.ptr());
  throw py::error_already_set();
}


PyObject* to_py(const json::Value& v);

// kAscii must be right: the bytes are copied unchecked into a string declared to hold nothing
// above 127.
PyObject* str_of(const char* s, size_t n, uint8_t flags) {
  if (flags & json::kAscii) {
    PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (!o) return nullptr;
    std::memcpy(PyUnicode_DATA(o), s, n);
    return o;
  }
  return PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), (flags & json::kSurrogates) ? "surrogatepass" : nullptr);
}

// Returns a new reference, or nullptr with a Python error pending; a container that fails halfway
// is released with what it already holds. Recursion goes one level per nested container, so the
// depth limit given to the parser bounds it too.
PyObject* to_py(const json::Value& v) {
  switch (v.type) {
    case json::Type::Null: Py_RETURN_NONE;
    case json::Type::True: Py_RETURN_TRUE;
    case json::Type::False: Py_RETURN_FALSE;
    case json::Type::Int: return PyLong_FromLongLong(v.i);
    case json::Type::BigInt: {
      // v.s comes with a length, while PyLong_FromString reads up to a NUL, hence the terminated
      // copy.
      std::string text(v.s, v.n);
      return PyLong_FromString(text.c_str(), nullptr, 10);
    }
    case json::Type::Float: return PyFloat_FromDouble(v.d);
    case json::Type::String: return str_of(v.s, v.n, v.flags);
    case json::Type::Array: {
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.n));
      if (!list) return nullptr;
      for (uint32_t k = 0; k < v.n; ++k) {
        PyObject* item = to_py(v.items[k]);
        if (!item) { Py_DECREF(list); return nullptr; }
        // The list takes over the reference to item, so it is not released here; the dict below
        // takes its own references instead.
        PyList_SET_ITEM(list, k, item);
      }
      return list;
    }
    case json::Type::Object: {
      PyObject* dict = PyDict_New();
      if (!dict) return nullptr;
      for (uint32_t k = 0; k < v.n; ++k) {
        const json::Member& m = v.members[k];
        PyObject* key = str_of(m.key, m.key_len, m.key_flags);
        if (!key) { Py_DECREF(dict); return nullptr; }
        PyObject* val = to_py(m.value);
        if (!val) { Py_DECREF(key); Py_DECREF(dict); return nullptr; }
        // A repeated key overwrites the earlier value, so members a=1, a=2 leave {"a": 2}.
        int rc = PyDict_SetItem(dict, key, val);
        Py_DECREF(key);
        Py_DECREF(val);
        if (rc < 0) { Py_DECREF(dict); return nullptr; }
      }
      return dict;
    }
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------- writing

struct Encoder {
  json::Writer& w;
  std::vector<PyObject*> open;  // containers being written (circularity)

  // One open container: checked for circularity and counted against the
  // interpreter's recursion limit; undone on every exit, errors included.
  struct Open {
    Encoder& e;
    // If this constructor throws, the destructor does not run, so both checks come before the
    // push. Only containers still open are compared, by identity: with x = [], [x, x] is fine,
    // while a list that holds itself is refused.
    Open(Encoder& enc, PyObject* o) : e(enc) {
      for (PyObject* p : e.open)
        if (p == o) raise_value_error("Circular reference detected");
      if (Py_EnterRecursiveCall(" while encoding a JSON object")) raise_pending();
      e.open.push_back(o);
    }
    ~Open() {
      e.open.pop_back();
      Py_LeaveRecursiveCall();
    }
  };

  void value(PyObject* o) {
    if (o == Py_None) { w.null(); return; }
    // Bools also pass PyLong_Check, so they must be matched first or True would reach the integer
    // branch.
    if (o == Py_True) { w.boolean(true); return; }
    if (o == Py_False) { w.boolean(false); return; }
    if (PyUnicode_Check(o)) { write_json_str(w, o); return; }
    if (PyLong_Check(o)) { write_json_int(w, o); return; }
    if (PyFloat_Check(o)) { w.number(PyFloat_AS_DOUBLE(o)); return; }
    if (PyList_Check(o) || PyTuple_Check(o)) { sequence(o); return; }
    if (PyDict_Check(o)) { mapping(o); return; }
    py::object cls = py::reinterpret_borrow<py::object>(o).attr("__class__");
    raise_type_error("Object of type " + utf8(cls.attr("__name__")) + " is not JSON serializable");
  }

  void sequence(PyObject* o) {
    Open guard(*this, o);
    w.begin_array();
    // The length is read afresh: the sequence may change while it is written.
    for (Py_ssize_t k = 0;; ++k) {
      Py_ssize_t n = PyList_Check(o) ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
      if (k >= n) break;
      PyObject* item = PyList_Check(o) ? PyList_GET_ITEM(o, k) : PyTuple_GET_ITEM(o, k);
      // Encoding the item may run Python code that drops it from the list; this reference keeps it
      // alive until it is written.
      Py_INCREF(item);
      py::object keep = py::reinterpret_steal<py::object>(item);
      value(item);
    }
    w.end_array();
  }

  void member(PyObject* k, PyObject* v) {
    write_json_key(w, k);
    value(v);
  }

  void mapping(PyObject* o) {
    Open guard(*this, o);
    w.begin_object();
    // Only an exact dict is read directly; a subclass may override items(), so the other branch
    // calls it and checks each pair it gives.
    if (PyDict_CheckExact(o)) {
      // A snapshot of the items, as json takes them before writing.
      py::object items = steal(PyDict_Items(o));
      Py_ssize_t n = PyList_GET_SIZE(items.ptr());
      for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* pair = PyList_GET_ITEM(items.ptr(), k);
        member(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
      }
    } else {
      py::object items = steal(PyMapping_Items(o));
      py::object it = steal(PyObject_GetIter(items.ptr()));
      while (PyObject* pair = PyIter_Next(it.ptr())) {
        py::object p = py::reinterpret_steal<py::object>(pair);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
          raise_value_error("items must return 2-tuples");
        member(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
      }
      if (PyErr_Occurred()) raise_pending();
    }
    w.end_object();
  }
};

template <class Emit>
void with_str_data(PyObject* s, Emit emit) {
  // n counts code points, not bytes, and the element width follows the string's storage kind: "é"
  // arrives as the single 8-bit value 0xE9, not as UTF-8.
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: emit(static_cast<const uint8_t*>(PyUnicode_DATA(s)), n); break;
    case PyUnicode_2BYTE_KIND: emit(static_cast<const uint16_t*>(PyUnicode_DATA(s)), n); break;
    default: emit(static_cast<const uint32_t*>(PyUnicode_DATA(s)), n); break;
  }
}

}  // namespace

// ---------------------------------------------------------------- reading

void parse_json_or_raise(json::Document& doc, std::string_view text) {
  json::Error err;
  // A recursion limit of 1000 allows 1000 levels; one raised to 50000 is cut to 20000, which also
  // caps the recursive conversion to Python.
  size_t depth = static_cast<size_t>(Py_GetRecursionLimit());
  if (depth > 20000) depth = 20000;
  if (!doc.parse(text, &err, depth)) raise_decode_error(text, err);
}

py::object json_to_python(const json::Value& v) { return steal(to_py(v)); }

py::object json_str(const char* s, size_t n, uint8_t flags) { return steal(str_of(s, n, flags)); }


// ---------------------------------------------------------------- writing

void write_json_str(json::Writer& w, py::handle str) {
  PyObject* s = str.ptr();
  if (PyUnicode_READY(s) < 0) raise_pending();
  with_str_data(s, [&](auto* data, Py_ssize_t n) { w.string(data, static_cast<size_t>(n)); });
}

void write_json_str_key(json::Writer& w, py::handle str) {
  PyObject* s = str.ptr();
  if (PyUnicode_READY(s) < 0) raise_pending();
  with_str_data(s, [&](auto* data, Py_ssize_t n) { w.key(data, static_cast<size_t>(n)); });
}

namespace {
// Decimal text of any int, as int.__repr__ gives it (subclasses included).
std::string int_text(PyObject* o) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  // -1 is also a valid value and the result on overflow, so only the error state marks a failure.
  if (v == -1 && PyErr_Occurred()) raise_pending();
  std::string out;
  if (!overflow) {
    append_int(out, v);
    return out;
  }
  // The base type's repr is called directly, so an int subclass with its own __repr__ still gives
  // digits; 2**63 is the first positive value to come here.
  py::object r = steal(PyLong_Type.tp_repr(o));
  return utf8(r);
}
}  // namespace

void write_json_int(json::Writer& w, py::handle integer) {
  PyObject* o = integer.ptr();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) raise_pending();
  if (!overflow) {
    w.int64(v);
    return;
  }
  w.raw(int_text(o));
}

void write_json_key(json::Writer& w, py::handle key) {
  PyObject* k = key.ptr();
  if (PyUnicode_Check(k)) { write_json_str_key(w, key); return; }
  if (PyFloat_Check(k)) {
    std::string t;
    json::append_number(t, PyFloat_AS_DOUBLE(k));
    w.key_plain(t);
    return;
  }
  // True must be caught before the int test, or the key would read "1" instead of "true". Distinct
  // keys such as 1 and "1" both become "1", and nothing here merges them.
  if (k == Py_True) { w.key_plain("true"); return; }
  if (k == Py_False) { w.key_plain("false"); return; }
  if (k == Py_None) { w.key_plain("null"); return; }
  if (PyLong_Check(k)) { w.key_plain(int_text(k)); return; }
  py::object cls = py::reinterpret_borrow<py::object>(k).attr("__class__");
  raise_type_error("keys must be str, int, float, bool or None, not " + utf8(cls.attr("__name__")));
}

void write_json(json::Writer& w, py::handle obj) {
  Encoder e{w, {}};
  e.value(obj.ptr());
}

json::Writer make_json_writer(std::string& out, py::handle indent) {
  PyObject* o = indent.ptr();
  if (o == Py_None) return json::Writer(out);
  if (PyUnicode_Check(o)) return json::Writer(out, utf8(indent));
  PyObject* idx = PyNumber_Index(o);
  if (!idx) {
    PyErr_Clear();
    raise_type_error("indent must be None, an integer or a str, not " +
                     utf8(py::reinterpret_borrow<py::object>(o).attr("__class__").attr("__name__")));
  }
  Py_ssize_t n = PyLong_AsSsize_t(idx);
  Py_DECREF(idx);
  if (n == -1 && PyErr_Occurred()) raise_pending();
  // A count of 2 gives a two-space indent string; 0 and negative counts give an empty one, which
  // still goes to the constructor that takes an indent, unlike None.
  return json::Writer(out, std::string(n > 0 ? static_cast<size_t>(n) : 0, ' '));
}

}  // namespace kd
