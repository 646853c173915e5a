#include "kd/pyclass.h"

#include <algorithm>
#include <map>
#include <string>

#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyobj.h"

#if KD_RECORD_DIRECT
// The layout of a class's shared attribute keys (read only).
#define Py_BUILD_CORE 1
#include <internal/pycore_dict.h>
#undef Py_BUILD_CORE
#endif

namespace kd {
namespace {

struct RecordSpec {
  std::string qualname;
  std::vector<Field> fields;
  std::vector<std::string> names;
  std::vector<py::object> keys;  // interned field names
  size_t n_required = 0;
  RecordOptions opts;
  PyObject* init_descr = nullptr;  // the class's own __init__ (borrowed from its namespace)
  std::vector<PyObject*> key_ptrs;  // keys, for RecordAccess
  RecordLayout layout;
  RecordAccess access;              // of the class itself
};

const char* kSpecAttr = "__kd_record__";

RecordSpec& spec_of(py::handle cls) {
  // Fast path: the class's own namespace, without an attribute lookup
  // through the MRO.
  if (PyType_Check(cls.ptr())) {
    PyObject* d = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    static PyObject* key = PyUnicode_InternFromString(kSpecAttr);
    PyObject* c = d ? PyDict_GetItemWithError(d, key) : nullptr;
    if (!c && PyErr_Occurred()) raise_pending();
    if (c && PyCapsule_CheckExact(c)) return *static_cast<RecordSpec*>(PyCapsule_GetPointer(c, nullptr));
  }
  py::object cap = py::getattr(cls, kSpecAttr, py::none());
  if (cap.is_none()) raise_type_error(repr_text(cls) + " is not a record class");
  return *static_cast<RecordSpec*>(py::reinterpret_borrow<py::capsule>(cap).get_pointer());
}

std::string quoted_list(const std::vector<std::string>& names) {
  // The interpreter's form: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// Stores the field values in the instance's attributes (the instance dict,
// bypassing a frozen class's __setattr__), then runs the construction step.
void store_fields(RecordSpec& spec, py::handle self, PyObject* const* vals) {
  if (!spec.access.store_fresh(self.ptr(), vals)) {
    for (size_t i = 0; i < spec.keys.size(); ++i) {
      if (PyObject_GenericSetAttr(self.ptr(), spec.keys[i].ptr(), vals[i]) < 0) raise_pending();
    }
  }
  if (spec.opts.post_init) spec.opts.post_init(self);
}

// Field index of keyword `key`, or n when no field has that name.  Keywords
// written at a call site are interned, so the identity test nearly always
// decides.
size_t keyword_index(const RecordSpec& spec, PyObject* key) {
  const size_t n = spec.keys.size();
  for (size_t i = 0; i < n; ++i)
    if (spec.keys[i].ptr() == key) return i;
  if (!PyUnicode_Check(key)) return n;
  for (size_t i = 0; i < n; ++i) {
    int eq = PyUnicode_Compare(spec.keys[i].ptr(), key);
    if (eq == -1 && PyErr_Occurred()) raise_pending();
    if (eq == 0) return i;
  }
  return n;
}

// Field values of a call: `nargs` positional values in `args`, then one per
// name in `kwnames` (the vectorcall layout), the rest from the defaults, with
// the interpreter's argument errors.  `keep` holds fresh default objects.
void parse_fields(RecordSpec& spec, PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject** vals,
                  std::vector<py::object>& keep) {
  const size_t n = spec.fields.size();
  auto fn = [&] { return spec.qualname + ".__init__()"; };
  if (nargs > n) {
    std::string takes = spec.n_required == n
                            ? std::to_string(n + 1)
                            : "from " + std::to_string(spec.n_required + 1) + " to " + std::to_string(n + 1);
    raise_type_error(fn() + " takes " + takes + " positional argument" + (n == 0 ? "" : "s") + " but " +
                     std::to_string(nargs + 1) + (nargs == 0 ? " was" : " were") + " given");
  }
  for (size_t i = 0; i < nargs; ++i) vals[i] = args[i];
  const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  for (size_t j = 0; j < nkw; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(j));
    size_t idx = keyword_index(spec, key);
    if (idx == n) raise_type_error(fn() + " got an unexpected keyword argument '" + utf8(key) + "'");
    if (vals[idx]) raise_type_error(fn() + " got multiple values for argument '" + utf8(key) + "'");
    vals[idx] = args[nargs + j];
  }
  std::vector<std::string> missing;
  for (size_t i = 0; i < n; ++i) {
    if (vals[i]) continue;
    const Field& f = spec.fields[i];
    if (f.default_factory) {
      keep.push_back(steal(PyObject_CallNoArgs(f.default_factory.ptr())));
      vals[i] = keep.back().ptr();
    } else if (f.default_value) {
      vals[i] = f.default_value.ptr();
    } else {
      missing.push_back(f.name);
    }
  }
  if (!missing.empty())
    raise_type_error(fn() + " missing " + std::to_string(missing.size()) + " required positional argument" +
                     (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
}

PyObject* empty_tuple() {
  static PyObject* t = PyTuple_New(0);
  return t;
}

// Runs `body` and turns any C++ exception into the pending Python exception;
// returns false then.
template <class F>
bool guarded(F&& body) {
  try {
    body();
    return true;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    try {
      py::detail::translate_exception(std::current_exception());
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "unknown C++ exception in a record constructor");
    }
  }
  return false;
}

// Field storage for one call: on the stack for the usual handful of fields.
struct FieldSlots {
  explicit FieldSlots(size_t n) {
    if (n > kInline) heap.assign(n, nullptr);
    else std::fill(inline_vals, inline_vals + kInline, nullptr);
  }
  PyObject** data() { return heap.empty() ? inline_vals : heap.data(); }
  static constexpr size_t kInline = 16;
  PyObject* inline_vals[kInline];
  std::vector<PyObject*> heap;
};

void init_from_vector(RecordSpec& spec, py::handle self, PyObject* const* args, size_t nargs, PyObject* kwnames) {
  FieldSlots slots(spec.fields.size());
  std::vector<py::object> keep;
  parse_fields(spec, args, nargs, kwnames, slots.data(), keep);
  store_fields(spec, self, slots.data());
}

// __init__(self, *args, **kwargs) as a vectorcall method.
PyObject* record_init(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) {
  const bool ok = guarded([&] {
    RecordSpec& spec = spec_of(reinterpret_cast<PyObject*>(defining));
    init_from_vector(spec, self, args, static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
  });
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef g_init_def = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&record_init)),
                          METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
                          "Initialize self.  See help(type(self)) for accurate signature."};

// cls(...) for a record class itself: allocation and field parsing without
// building an argument tuple and dict, and without looking __init__ up.
// When __new__ or __init__ has been replaced on the class since, the call
// takes the ordinary route.
PyObject* record_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(callable);
  PyObject* result = nullptr;
  const bool ok = guarded([&] {
    RecordSpec& spec = spec_of(callable);
    static PyObject* k_init = PyUnicode_InternFromString("__init__");
    PyObject* init = PyDict_GetItemWithError(type->tp_dict, k_init);
    if (!init && PyErr_Occurred()) raise_pending();
    if (init != spec.init_descr || type->tp_new != PyBaseObject_Type.tp_new) {
      result = steal(_PyObject_MakeTpCall(PyThreadState_Get(), callable, args, PyVectorcall_NARGS(nargsf), kwnames))
                   .release()
                   .ptr();
      return;
    }
    py::object self = steal(type->tp_new(type, empty_tuple(), nullptr));
    init_from_vector(spec, self, args, static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
    result = self.release().ptr();
  });
  return ok ? result : nullptr;
}

py::tuple field_tuple(const RecordSpec& spec, py::handle self) {
  py::tuple t(spec.keys.size());
  for (size_t i = 0; i < spec.keys.size(); ++i) {
    PyObject* v = PyObject_GetAttr(self.ptr(), spec.keys[i].ptr());
    if (!v) raise_pending();
    PyTuple_SET_ITEM(t.ptr(), i, v);
  }
  return t;
}

}  // namespace

Field with_new_dict(std::string name) {
  return Field{std::move(name), {}, py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type)};
}
Field with_new_list(std::string name) {
  return Field{std::move(name), {}, py::reinterpret_borrow<py::object>((PyObject*)&PyList_Type)};
}


py::object make_record(py::module_& m, const std::string& name, std::vector<Field> fields, RecordOptions opts) {
  auto* spec = new RecordSpec();
  spec->qualname = name;
  spec->opts = std::move(opts);
  bool seen_default = false;
  for (auto& f : fields) {
    bool has_default = f.default_value || f.default_factory;
    if (!has_default && seen_default) throw std::logic_error("required field after a default: " + f.name);
    seen_default = seen_default || has_default;
    if (!has_default) spec->n_required++;
    spec->names.push_back(f.name);
    PyObject* k = PyUnicode_InternFromString(f.name.c_str());
    spec->keys.push_back(py::reinterpret_steal<py::object>(k));
    spec->key_ptrs.push_back(k);
  }
  spec->fields = std::move(fields);
  // The spec lives as long as the process: the class's methods, its
  // constructor and every RecordAccess of it point into it, and Python code
  // can remove the capsule from the class's namespace.
  py::capsule cap(static_cast<const void*>(spec), static_cast<const char*>(nullptr));

  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  ns[kSpecAttr] = cap;
  py::tuple match(spec->names.size());
  for (size_t i = 0; i < spec->names.size(); ++i) match[i] = spec->keys[i];
  ns["__match_args__"] = match;
  if (!spec->opts.frozen) ns["__hash__"] = py::none();
  py::object type = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type);
  py::object cls = type(py::str(name), py::make_tuple(py::reinterpret_borrow<py::object>((PyObject*)&PyBaseObject_Type)), ns);

  // __init__ is a vectorcall method (subclasses and explicit calls reach it);
  // calling the class itself goes straight to record_vectorcall.
  PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::object init = steal(PyDescr_NewMethod(tp, &g_init_def));
  py::setattr(cls, "__init__", init);
  spec->init_descr = init.ptr();
  tp->tp_vectorcall = &record_vectorcall;
  spec->access = RecordAccess(cls);
  def_method(cls, "__repr__", [spec](py::object self) -> py::str {
    int rc = Py_ReprEnter(self.ptr());
    if (rc < 0) raise_pending();
    if (rc > 0) return py::str("...");
    std::string out;
    try {
      out = utf8(py::type::of(self).attr("__qualname__")) + "(";
      for (size_t i = 0; i < spec->keys.size(); ++i) {
        if (i) out += ", ";
        out += spec->names[i] + "=" + repr_text(self.attr(spec->keys[i]));
      }
      out += ")";
    } catch (...) {
      Py_ReprLeave(self.ptr());
      throw;
    }
    Py_ReprLeave(self.ptr());
    return py::str(out);
  });
  def_method(cls, "__eq__", [spec](py::object self, py::object other) -> py::object {
    if (py::type::of(other).ptr() != py::type::of(self).ptr()) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    py::tuple a = field_tuple(*spec, self), b = field_tuple(*spec, other);
    return compare_object(a, b, Py_EQ);
  });
  if (spec->opts.frozen) {
    def_method(cls, "__hash__", [spec](py::object self) -> py::int_ {
      Py_hash_t h = PyObject_Hash(field_tuple(*spec, self).ptr());
      if (h == -1) raise_pending();
      return py::int_(h);
    });
    py::object frozen_error = py::module_::import("dataclasses").attr("FrozenInstanceError");
    def_method(cls, "__setattr__", [frozen_error](py::object, py::str attr_name, py::object) {
      PyErr_SetString(frozen_error.ptr(), ("cannot assign to field " + repr_text(attr_name)).c_str());
      throw py::error_already_set();
    });
    def_method(cls, "__delattr__", [frozen_error](py::object, py::str attr_name) {
      PyErr_SetString(frozen_error.ptr(), ("cannot delete field " + repr_text(attr_name)).c_str());
      throw py::error_already_set();
    });
  }

  // A real signature for help() and editors.
  py::module_ inspect = py::module_::import("inspect");
  py::object Parameter = inspect.attr("Parameter");
  py::list params;
  for (const auto& f : spec->fields) {
    py::dict kw;
    if (f.default_value) kw["default"] = f.default_value;
    else if (f.default_factory) kw["default"] = f.default_factory();
    params.append(Parameter(f.name, Parameter.attr("POSITIONAL_OR_KEYWORD"), **kw));
  }
  cls.attr("__signature__") = inspect.attr("Signature")(params);
  if (!spec->opts.doc.empty()) {
    cls.attr("__doc__") = py::str(spec->opts.doc);
  } else {
    std::string sig = name + "(";
    for (size_t i = 0; i < spec->names.size(); ++i) sig += (i ? ", " : "") + spec->names[i];
    cls.attr("__doc__") = py::str(sig + ")");
  }
  m.attr(name.c_str()) = cls;
  return cls;
}

py::object record_new(py::handle cls, PyObject* const* values, size_t n) {
  RecordSpec& spec = spec_of(cls);
  if (n != spec.fields.size()) throw std::logic_error("record_new: wrong number of fields");
  PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // object.__new__ (not the bare allocation) sets the instance up for the
  // interpreter's compact attribute storage.
  py::object self = steal(tp->tp_new(tp, empty_tuple(), nullptr));
  store_fields(spec, self, values);
  return self;
}

py::object record_new(py::handle cls, std::vector<py::object> values) {
  std::vector<PyObject*> vals(values.size());
  for (size_t i = 0; i < values.size(); ++i) vals[i] = values[i].ptr();
  return record_new(cls, vals.data(), vals.size());
}

// ------------------------------------------------------------ RecordAccess

RecordAccess::RecordAccess(py::handle cls) {
  RecordSpec& spec = spec_of(cls);
  tp_ = reinterpret_cast<PyTypeObject*>(cls.ptr());
  layout_ = &spec.layout;
  keys_ = spec.key_ptrs.data();
  n_ = spec.key_ptrs.size();
}

bool RecordAccess::refresh() const {
#if KD_RECORD_DIRECT
  RecordLayout& lay = *layout_;
  lay.tag = 0;
  PyTypeObject* tp = tp_;
  const bool tagged = tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG;
  if (tagged && lay.refused && tp->tp_version_tag == lay.refused) return false;
  // Any class attribute of a field's name refuses it: a data descriptor (a
  // property, a slot) decides what getattr returns, and any other object
  // becomes one when its own class gains __set__ or __delete__, which leaves
  // this class's version tag as it was.  The lookups also give the class a
  // version tag.
  bool shadowed = false;
  const size_t n = n_;
  for (size_t i = 0; i < n; ++i)
    if (_PyType_Lookup(tp, keys_[i])) shadowed = true;
  if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return false;
  const unsigned int tag = tp->tp_version_tag;
  PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys;
  if (shadowed || !(tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) || !(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
      tp->tp_getattro != PyObject_GenericGetAttr || tp->tp_setattro != PyObject_GenericSetAttr || !keys ||
      keys->dk_kind != DICT_KEYS_SPLIT) {
    lay.refused = tag;
    return false;
  }
  PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
  std::vector<Py_ssize_t> slot(n, -1);
  for (size_t i = 0; i < n; ++i) {
    for (Py_ssize_t j = 0; j < keys->dk_nentries; ++j) {
      PyObject* k = entries[j].me_key;
      if (k && (k == keys_[i] || (PyUnicode_CheckExact(k) && PyUnicode_Compare(k, keys_[i]) == 0))) {
        slot[i] = j;
        break;
      }
    }
    // Not stored by any instance yet: nothing to read, and the first store
    // goes the ordinary way.
    if (slot[i] < 0) return false;
  }
  lay.slot = std::move(slot);
  lay.tag = tag;
  return true;
#else
  return false;
#endif
}

bool RecordAccess::store_fresh(PyObject* o, PyObject* const* vals) const {
  if (!tp_) return false;
  PyObject** values = inline_values(o);
  if (!values) return false;
  const std::vector<Py_ssize_t>& slot = layout_->slot;
  const size_t n = slot.size();
  // The insertion order of the attributes, kept in the bytes before the
  // values: [-1] its capacity, [-2] the count, then one slot index each.
  uint8_t* order = reinterpret_cast<uint8_t*>(values);
  const size_t capacity = order[-1], used = order[-2];
  if (used + n + 2 > capacity) return false;
  for (size_t i = 0; i < n; ++i)
    if (values[slot[i]]) return false;
  size_t count = used;
  for (size_t i = 0; i < n; ++i) {
    Py_INCREF(vals[i]);
    values[slot[i]] = vals[i];
    ++count;
    order[-2 - static_cast<ptrdiff_t>(count)] = static_cast<uint8_t>(slot[i]);
  }
  order[-2] = static_cast<uint8_t>(count);
  return true;
}

void RecordAccess::set(py::handle o, size_t i, py::handle v) const {
  PyObject** values = inline_values(o.ptr());
  if (values && values[layout_->slot[i]]) {
    PyObject* old = values[layout_->slot[i]];
    Py_INCREF(v.ptr());
    values[layout_->slot[i]] = v.ptr();
    Py_DECREF(old);
    return;
  }
  if (PyObject_SetAttr(o.ptr(), keys_[i], v.ptr()) < 0) raise_pending();
}

void set_attr_raw(py::handle self, py::handle name, py::handle value) {
  if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) raise_pending();
}

py::handle nn_module_type() {
  static PyObject* mod = py::object(py::module_::import("torch.nn").attr("Module")).release().ptr();
  return mod;
}

py::object make_module_class(py::module_& m, const std::string& name, const std::string& doc, py::handle base) {
  py::handle b = base ? base : nn_module_type();
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  if (!doc.empty()) ns["__doc__"] = py::str(doc);
  py::object type = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type);
  py::object cls = type(py::str(name), py::make_tuple(py::reinterpret_borrow<py::object>(b)), ns);
  m.attr(name.c_str()) = cls;
  return cls;
}

py::object import_attr(const char* module, const char* attr) {
  // Cached for the process; the references are deliberately never released so
  // that nothing is decref'd after the interpreter has finalised.
  static auto* cache = new std::map<std::string, PyObject*>();
  std::string key = std::string(module) + ":" + attr;
  auto it = cache->find(key);
  if (it == cache->end()) {
    PyObject* o = py::object(py::module_::import(module).attr(attr)).release().ptr();
    it = cache->emplace(key, o).first;
  }
  return py::reinterpret_borrow<py::object>(it->second);
}

py::object import_name(const char* module, const char* name) {
  py::module_ mod = py::module_::import(module);
  if (!py::hasattr(mod, name)) {
    std::string msg = std::string("cannot import name '") + name + "' from '" + module + "'";
    if (py::hasattr(mod, "__file__") && !mod.attr("__file__").is_none())
      msg += " (" + utf8(to_str(mod.attr("__file__"))) + ")";
    raise(PyExc_ImportError, msg);
  }
  return mod.attr(name);
}

void import_modules(std::initializer_list<const char*> modules) {
  for (const char* mod : modules) py::module_::import(mod);
}

void bind_imports(py::module_& m, std::initializer_list<Import> items) {
  for (const Import& i : items) {
    m.attr(i.name) = i.attr ? import_name(i.module, i.attr) : py::object(py::module_::import(i.module));
  }
}

py::object make_class(py::module_& m, const std::string& name, const std::string& doc, py::handle base) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  if (!doc.empty()) ns["__doc__"] = py::str(doc);
  py::object type = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type);
  py::handle b = base ? base : py::handle((PyObject*)&PyBaseObject_Type);
  py::object cls = type(py::str(name), py::make_tuple(py::reinterpret_borrow<py::object>(b)), ns);
  m.attr(name.c_str()) = cls;
  return cls;
}

}  // namespace kd
