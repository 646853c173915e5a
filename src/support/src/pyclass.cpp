#include "kd/pyclass.h"

#include <map>
#include <string>

#include "kd/convert.h"
#include "kd/errors.h"

namespace kd {
namespace {

struct RecordSpec {
  std::string qualname;
  std::vector<Field> fields;
  std::vector<std::string> names;
  std::vector<py::object> keys;  // interned field names
  size_t n_required = 0;
  RecordOptions opts;
};

const char* kSpecAttr = "__kd_record__";

RecordSpec& spec_of(py::handle cls) {
  // Fast path: the class's own namespace, without an attribute lookup
  // through the MRO.
  if (PyType_Check(cls.ptr())) {
    PyObject* d = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    PyObject* c = d ? PyDict_GetItemString(d, kSpecAttr) : nullptr;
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

void store_fields(RecordSpec& spec, py::handle self, std::vector<PyObject*>& vals) {
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!dict) raise_pending();
  py::object d = py::reinterpret_steal<py::object>(dict);
  for (size_t i = 0; i < vals.size(); ++i) {
    if (PyDict_SetItem(dict, spec.keys[i].ptr(), vals[i]) < 0) raise_pending();
  }
  if (spec.opts.post_init) spec.opts.post_init(self);
}

void init_record(RecordSpec& spec, py::handle self, py::args args, py::kwargs kwargs) {
  const size_t n = spec.fields.size();
  std::vector<PyObject*> vals(n, nullptr);
  std::vector<py::object> keep;
  const std::string fn = spec.qualname + ".__init__()";
  if (args.size() > n) {
    std::string takes = spec.n_required == n
                            ? std::to_string(n + 1)
                            : "from " + std::to_string(spec.n_required + 1) + " to " + std::to_string(n + 1);
    raise_type_error(fn + " takes " + takes + " positional argument" + (n == 0 ? "" : "s") + " but " +
                     std::to_string(args.size() + 1) + (args.size() == 0 ? " was" : " were") + " given");
  }
  for (size_t i = 0; i < args.size(); ++i) vals[i] = args[i].ptr();
  for (auto item : kwargs) {
    std::string k = utf8(item.first);
    size_t idx = n;
    for (size_t i = 0; i < n; ++i)
      if (spec.names[i] == k) { idx = i; break; }
    if (idx == n) raise_type_error(fn + " got an unexpected keyword argument '" + k + "'");
    if (vals[idx]) raise_type_error(fn + " got multiple values for argument '" + k + "'");
    vals[idx] = item.second.ptr();
  }
  std::vector<std::string> missing;
  for (size_t i = 0; i < n; ++i) {
    if (vals[i]) continue;
    const Field& f = spec.fields[i];
    if (f.default_factory) {
      keep.push_back(f.default_factory());
      vals[i] = keep.back().ptr();
    } else if (f.default_value) {
      vals[i] = f.default_value.ptr();
    } else {
      missing.push_back(f.name);
    }
  }
  if (!missing.empty())
    raise_type_error(fn + " missing " + std::to_string(missing.size()) + " required positional argument" +
                     (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
  store_fields(spec, self, vals);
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

void set_attr_raw(py::handle self, py::handle name, py::handle value) {
  if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) raise_pending();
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
  }
  spec->fields = std::move(fields);
  py::capsule cap(spec, [](void* p) { delete static_cast<RecordSpec*>(p); });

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

  def_method(cls, "__init__", [spec](py::object self, py::args args, py::kwargs kwargs) {
    init_record(*spec, self, std::move(args), std::move(kwargs));
  });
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
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) raise_pending();
    return py::reinterpret_steal<py::object>(r);
  });
  if (spec->opts.frozen) {
    def_method(cls, "__hash__", [spec](py::object self) -> py::int_ {
      Py_hash_t h = PyObject_Hash(field_tuple(*spec, self).ptr());
      if (h == -1) raise_pending();
      return py::int_(h);
    });
    py::object frozen_error = py::module_::import("dataclasses").attr("FrozenInstanceError");
    def_method(cls, "__setattr__", [frozen_error](py::object, py::str name, py::object) {
      PyErr_SetString(frozen_error.ptr(), ("cannot assign to field " + repr_text(name)).c_str());
      throw py::error_already_set();
    });
    def_method(cls, "__delattr__", [frozen_error](py::object, py::str name) {
      PyErr_SetString(frozen_error.ptr(), ("cannot delete field " + repr_text(name)).c_str());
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

py::object record_new(py::handle cls, std::vector<py::object> values) {
  RecordSpec& spec = spec_of(cls);
  if (values.size() != spec.fields.size()) throw std::logic_error("record_new: wrong number of fields");
  static PyObject* empty = PyTuple_New(0);
  PyObject* obj = PyType_GenericNew(reinterpret_cast<PyTypeObject*>(cls.ptr()), empty, nullptr);
  if (!obj) raise_pending();
  py::object self = py::reinterpret_steal<py::object>(obj);
  std::vector<PyObject*> vals(values.size());
  for (size_t i = 0; i < values.size(); ++i) vals[i] = values[i].ptr();
  store_fields(spec, self, vals);
  return self;
}

const std::vector<std::string>& record_fields(py::handle cls) { return spec_of(cls).names; }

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

py::object make_class(py::module_& m, const std::string& name, const std::string& doc) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  if (!doc.empty()) ns["__doc__"] = py::str(doc);
  py::object type = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type);
  py::object cls = type(py::str(name), py::make_tuple(py::reinterpret_borrow<py::object>((PyObject*)&PyBaseObject_Type)), ns);
  m.attr(name.c_str()) = cls;
  return cls;
}

}  // namespace kd
