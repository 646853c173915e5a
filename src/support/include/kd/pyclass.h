// Defining Python classes from C++: record classes (generated constructor,
// field-wise equality, full repr, unhashable unless frozen) and subclasses of
// torch.nn.Module, with methods, class methods and properties that are
// C++ functions.
//
// Classes are created with the interpreter's own `type(name, bases, ns)`, so
// instances are ordinary Python objects with a __dict__: they pickle, deepcopy
// and compare like classes written in Python.  `__module__` and `__qualname__`
// are set so that pickling by reference finds the class again.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Direct access to instance attributes is written for CPython 3.11's layout.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define KD_RECORD_DIRECT 1
#else
#define KD_RECORD_DIRECT 0
#endif

namespace kd {
namespace py = pybind11;

// ---------------------------------------------------------------- records

struct Field {
  std::string name;
  // Exactly one of these, or neither for a required field.
  py::object default_value;    // shared default (immutable values only)
  py::object default_factory;  // called with no arguments for every record
};

inline Field required(std::string name) { return Field{std::move(name), {}, {}}; }
inline Field with_default(std::string name, py::object v) { return Field{std::move(name), std::move(v), {}}; }
// A fresh dict() or list() for every record.
Field with_new_dict(std::string name);
Field with_new_list(std::string name);

struct RecordOptions {
  bool frozen = false;  // assignment fails; hash over the fields
  // Runs right after the fields are stored (the record's construction step).
  std::function<void(py::handle self)> post_init;
  std::string doc;
};

// Creates the class, stores it as m.<name> and returns it.
py::object make_record(py::module_& m, const std::string& name, std::vector<Field> fields,
                       RecordOptions opts = {});

// Builds a record of `cls` from the complete list of field values, in field
// order, skipping argument parsing; runs the construction step.
py::object record_new(py::handle cls, std::vector<py::object> values);

// The same from `n` borrowed field values.
py::object record_new(py::handle cls, PyObject* const* values, size_t n);

// Sets an attribute without going through a frozen class's __setattr__.
void set_attr_raw(py::handle self, py::handle name, py::handle value);

// Where the interpreter keeps a record class's fields inside its instances.
// Worked out again whenever the class changes (its type version tag); empty
// (tag 0) while a field's slot is unknown or the class makes plain instance
// attributes unsafe to read directly.
struct RecordLayout {
  unsigned int tag = 0;      // type version tag the slots hold for
  unsigned int refused = 0;  // type version tag at which direct access was refused
  std::vector<Py_ssize_t> slot;
};

// Field reads and writes for the exact instances of one record class that go
// straight to the interpreter's inline attribute storage (CPython 3.11's
// layout) while that is what getattr would read: the class unchanged since
// the slots were worked out (no property, __getattribute__ or __setattr__
// added), no class attribute named like a field, the instance still keeping its attributes inline (no __dict__
// materialised) and the field present.  Everything else (subclasses, other
// objects, deleted fields) goes through the ordinary attribute protocol, with
// its results and errors.
class RecordAccess {
 public:
  RecordAccess() = default;
  explicit RecordAccess(py::handle cls);

  // Field `i` of `o` as a borrowed reference, or nullptr when it must be read
  // through getattr.
  PyObject* peek(PyObject* o, size_t i) const {
    PyObject** values = inline_values(o);
    return values ? values[layout_->slot[i]] : nullptr;
  }
  // Field `i` of `o` as getattr(o, name) gives it.
  py::object get(py::handle o, size_t i) const {
    if (PyObject* v = peek(o.ptr(), i)) return py::reinterpret_borrow<py::object>(v);
    PyObject* r = PyObject_GetAttr(o.ptr(), keys_[i]);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }
  // setattr(o, name, v).
  void set(py::handle o, size_t i, py::handle v) const;
  // The inline value array of `o` when direct access applies to it.
  PyObject** inline_values(PyObject* o) const {
#if KD_RECORD_DIRECT
    if (Py_TYPE(o) != tp_ || !current()) return nullptr;
    PyObject** base = reinterpret_cast<PyObject**>(o);
    if (base[-3]) return nullptr;  // a __dict__ has been made for it
    return reinterpret_cast<PyObject**>(base[-4]);
#else
    (void)o;
    return nullptr;
#endif
  }
  // Where field `i` of `o` is kept (for prefetching), or nullptr.
  PyObject** field_address(PyObject* o, size_t i) const {
    PyObject** values = inline_values(o);
    return values ? values + layout_->slot[i] : nullptr;
  }
  // Stores every field of `o`, a new instance with no field set yet, from
  // `values` (borrowed, in field order) as setattr would; false (nothing
  // stored) when direct access does not apply.
  bool store_fresh(PyObject* o, PyObject* const* values) const;
  PyObject* key(size_t i) const { return keys_[i]; }
  PyTypeObject* type() const { return tp_; }

 private:
  bool current() const {
    if (tp_->tp_version_tag == layout_->tag && layout_->tag && (tp_->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
      return true;
    return refresh();
  }
  bool refresh() const;

  PyTypeObject* tp_ = nullptr;
  RecordLayout* layout_ = nullptr;
  PyObject* const* keys_ = nullptr;
  size_t n_ = 0;
};

// ------------------------------------------------------------ nn.Module

// A class deriving from `base` (torch.nn.Module when none is given).
py::object make_module_class(py::module_& m, const std::string& name, const std::string& doc = "",
                             py::handle base = py::handle());
// torch.nn.Module, imported once.
py::handle nn_module_type();

// ------------------------------------------------------------ members

// Instance method: `f` takes `py::object self` first.
// Methods are not overloaded: a second definition replaces the first.  The
// constructor is bound under the function name "init" because pybind11
// reserves "__init__" for its own class machinery.
template <class F, class... Extra>
void def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  const bool ctor = std::string(name) == "__init__" || std::string(name) == "__setstate__";
  py::cpp_function cf(std::forward<F>(f), py::name(ctor ? (name[2] == 'i' ? "init" : "setstate") : name), py::is_method(cls), extra...);
  py::setattr(cls, name, cf);
}

// Class method: `f` takes `py::object cls` first.
template <class F, class... Extra>
void def_classmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
  PyObject* cm = PyClassMethod_New(cf.ptr());
  if (!cm) throw py::error_already_set();
  py::setattr(cls, name, py::reinterpret_steal<py::object>(cm));
}

// Static method: `f` takes no class or instance argument.
template <class F, class... Extra>
void def_staticmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
  PyObject* sm = PyStaticMethod_New(cf.ptr());
  if (!sm) throw py::error_already_set();
  py::setattr(cls, name, py::reinterpret_steal<py::object>(sm));
}


// Read-only property: `getter` takes `py::object self`.
template <class G>
void def_property_readonly(py::handle cls, const char* name, G&& getter, const char* doc = "") {
  py::cpp_function g(std::forward<G>(getter), py::is_method(cls));
  py::object prop = py::module_::import("builtins").attr("property")(g, py::none(), py::none(), doc);
  py::setattr(cls, name, prop);
}


// Fetches a module-level Python callable once and keeps it for the process.
py::object import_attr(const char* module, const char* attr);

// `from module import name`, with the interpreter's ImportError for a
// missing name.
py::object import_name(const char* module, const char* name);

// Imports `modules` in order (for what loading them sets up, e.g. torch's
// tensor casters) without binding them.
void import_modules(std::initializer_list<const char*> modules);
// Binds imports as module attributes, in order: m.<name> = import(module),
// or m.<name> = import(module).<attr> when `attr` is given.
struct Import {
  const char* name;
  const char* module;
  const char* attr = nullptr;
};
void bind_imports(py::module_& m, std::initializer_list<Import> items);

// ------------------------------------------------------------ plain classes

// A plain class deriving from object, or from `base` when one is given
// (instances have a __dict__, so they pickle and deepcopy like a class
// written in Python); stored as m.<name>.
py::object make_class(py::module_& m, const std::string& name, const std::string& doc = "",
                      py::handle base = py::handle());

}  // namespace kd
