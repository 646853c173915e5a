// DravikDoc: creation, file reading and writing, lookups, merge, validation.
#include "document.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dravik.h"
#include "kd/pyobj.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/gcpause.h"
#include "kd/pyclass.h"
#include "kd/pyio.h"
#include "kd/pyjson.h"

namespace kd {
namespace dravik_json {
namespace {



// A list's items, iterated over a snapshot so that callbacks cannot shift them.
py::list as_list(py::handle seq) { return steal(PySequence_List(seq.ptr())); }

py::object new_doc(py::object categories, py::object images, py::object annotations, py::object info) {
  return record_new(state().doc_cls, {std::move(categories), std::move(images), std::move(annotations), std::move(info)});
}

py::object dict_copy(py::handle m) {
  if (PyDict_CheckExact(m.ptr())) return steal(PyDict_Copy(m.ptr()));
  return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), m.ptr()));
}

// int(c["id"]) of a category entry.
py::object category_id_of(py::handle c) { return to_int(item(c, names().id)); }

bool eq(py::handle a, py::handle b) { return rich_compare(a, b, Py_EQ); }

py::object plus(py::handle a, long b) {
  py::object bb = steal(PyLong_FromLong(b));
  return steal(PyNumber_Add(a.ptr(), bb.ptr()));
}

// The largest `id` of the records plus 1 (0 without records).
py::object next_id(py::handle records, const RecordAccess& fields) {
  py::list recs = as_list(records);
  py::object best;
  for (py::handle r : recs) {
    py::object id = fields.get(r, 0);  // `id` comes first in both records
    if (!best) {
      best = id;
      continue;
    }
    if (rich_compare(id, best, Py_GT)) best = id;
  }
  if (!best) return steal(PyLong_FromLong(0));
  return plus(best, 1);
}

// Finds ids among a list of keys by value, as a set or mapping of them
// would: in C++ when every key is an int that fits 64 bits and the id is an
// int, otherwise the caller asks the Python set or mapping itself.
class IdIndex {
 public:
  // Later keys win over earlier equal ones, as in a mapping.
  explicit IdIndex(const std::vector<PyObject*>& keys) {
    std::vector<int64_t> vals(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
      if (!PyLong_CheckExact(keys[k])) return;
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(keys[k], &overflow);
      if (overflow) return;
      if (v == -1 && PyErr_Occurred()) raise_pending();
      vals[k] = v;
    }
    if (keys.size() > static_cast<size_t>(INT32_MAX)) return;
    usable_ = true;
    if (vals.empty()) return;
    lo_ = *std::min_element(vals.begin(), vals.end());
    const int64_t hi = *std::max_element(vals.begin(), vals.end());
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo_);  // no overflow in uint64
    if (span < 4 * static_cast<uint64_t>(vals.size()) + 4096) {
      dense_.assign(static_cast<size_t>(span) + 1, -1);
      for (size_t k = 0; k < vals.size(); ++k)
        dense_[static_cast<uint64_t>(vals[k]) - static_cast<uint64_t>(lo_)] = static_cast<int32_t>(k);
    } else {
      sparse_.reserve(vals.size());
      for (size_t k = 0; k < vals.size(); ++k) sparse_[vals[k]] = static_cast<int32_t>(k);
    }
  }
  // Position of the key equal to `id`, -1 when none is; nullopt when the
  // Python container must answer.
  std::optional<int32_t> find(PyObject* id) const {
    if (!usable_ || !PyLong_CheckExact(id)) return std::nullopt;
    long long v;
    // One digit (ids below 2**30) read in place.
    const Py_ssize_t digits = Py_SIZE(id);
    if (digits >= -1 && digits <= 1) {
      v = digits == 0 ? 0 : static_cast<long long>(reinterpret_cast<PyLongObject*>(id)->ob_digit[0]) * digits;
    } else {
      int overflow = 0;
      v = PyLong_AsLongLongAndOverflow(id, &overflow);
      if (overflow) return -1;  // beyond 64 bits, so equal to no key
    }
    if (!dense_.empty()) {
      const uint64_t off = static_cast<uint64_t>(v) - static_cast<uint64_t>(lo_);
      return off < dense_.size() ? dense_[off] : -1;
    }
    auto it = sparse_.find(v);
    return it == sparse_.end() ? -1 : it->second;
  }

 private:
  bool usable_ = false;
  int64_t lo_ = 0;
  std::vector<int32_t> dense_;
  std::unordered_map<int64_t, int32_t> sparse_;
};

// first + k as Python ints, for the consecutive new ids of merged records.
class OffsetIds {
 public:
  explicit OffsetIds(py::object first) : first_(std::move(first)) {
    if (PyLong_CheckExact(first_.ptr())) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(first_.ptr(), &overflow);
      if (v == -1 && PyErr_Occurred()) raise_pending();
      if (!overflow) {
        small_ = true;
        base_ = v;
      }
    }
  }
  py::object at(size_t k) const {
    long long r;
    if (small_ && k <= static_cast<size_t>(INT64_MAX) && !__builtin_add_overflow(base_, static_cast<long long>(k), &r))
      return steal(PyLong_FromLongLong(r));
    py::object kk = steal(PyLong_FromSize_t(k));
    return steal(PyNumber_Add(first_.ptr(), kk.ptr()));
  }

 private:
  py::object first_;
  bool small_ = false;
  long long base_ = 0;
};

// ------------------------------------------------------------- file system

// What reading the file as text does to line ends: "\r\n" and a lone "\r"
// become "\n" before the JSON text is parsed.
void universal_newlines(std::string& text) {
  size_t r = text.find('\r');
  if (r == std::string::npos) return;
  size_t w = r;
  for (size_t i = r; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      text[w++] = '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      text[w++] = c;
    }
  }
  text.resize(w);
}

void write_doc_text(json::Writer& w, py::handle doc) {
  const Names& n = names();
  py::object info = attr(doc, n.info);
  py::object categories = attr(doc, n.categories);
  py::object images = attr(doc, n.images);
  py::object annotations = attr(doc, n.annotations);
  w.begin_object();
  w.key_plain("info");
  write_json(w, info);
  w.key_plain("categories");
  write_json(w, categories);
  w.key_plain("images");
  w.begin_array();
  for (py::handle im : as_list(images)) {
    if (is_exact(im, state().image_cls)) write_image(w, im);
    else write_json(w, attr(im, n.to_dict)());
  }
  w.end_array();
  w.key_plain("annotations");
  w.begin_array();
  for (py::handle a : as_list(annotations)) {
    if (is_exact(a, state().ann_cls)) write_annotation(w, a);
    else write_json(w, attr(a, n.to_dict)());
  }
  w.end_array();
  w.end_object();
}

}  // namespace

// ------------------------------------------------------------- creation

py::object doc_new(py::handle cls, py::handle categories, py::object source, py::object labelspace, py::dict extra) {
  const Names& n = names();
  py::list cats;
  py::object it = steal(PyObject_GetIter(categories.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object c = steal(raw);
    if (!PyDict_Check(raw))
      raise_type_error("category entry must be a dict, not " + std::string(Py_TYPE(raw)->tp_name));
    py::dict entry;
    entry[py::handle(n.id)] = to_int(item(c, n.id));
    entry[py::handle(n.name)] = to_str(item(c, n.name));
    static PyObject* two = PyLong_FromLong(2);
    entry[py::handle(n.n_points)] = to_int(get_or(c, n.n_points, two));
    cats.append(entry);
  }
  if (PyErr_Occurred()) raise_pending();
  py::dict info;
  info[py::handle(n.format)] = state().globals(names().FORMAT);
  info[py::handle(n.version)] = state().globals(names().FORMAT_VERSION);
  info[py::handle(n.source)] = source;
  info[py::handle(n.labelspace)] = labelspace;
  info[py::handle(n.generator)] = py::str("kelvor_dravik ") + to_str(state().globals(names().version_text));
  if (PyDict_Update(info.ptr(), extra.ptr()) < 0) raise_pending();
  if (cls.ptr() == state().doc_cls) return new_doc(cats, py::list(), py::list(), info);
  return py::reinterpret_borrow<py::object>(cls)(cats, py::list(), py::list(), info);
}

py::object doc_load(py::handle cls, py::handle path) {
  const Names& n = names();
  std::string text = read_file(path);
  // Text reading decodes the bytes before it translates line ends: a byte
  // that is not UTF-8 is reported at its offset in the file.
  std::string raw;
  if (text.find('\r') != std::string::npos) raw = text;
  universal_newlines(text);
  json::Document jd;
  try {
    parse_json_or_raise(jd, text);
  } catch (py::error_already_set& e) {
    if (!raw.empty() && e.matches(PyExc_UnicodeDecodeError)) {
      PyObject* s = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict");
      if (!s) raise_pending();
      Py_DECREF(s);
    }
    throw;
  }
  GcPause no_gc;  // the records form no cycles
  const json::Value& root = jd.root();
  if (root.type != json::Type::Object) {
    // What a dict lookup on the parsed value raises.
    py::object top = json_to_python(root);
    attr(top, n.get);
    raise_type_error("the top-level JSON value is not an object");
  }
  // info: present and truthy, else a new mapping.
  const json::Value* iv = json::find_last(root, "info");
  py::object info = iv ? json_to_python(*iv) : py::dict();
  if (!truth(info)) info = py::dict();
  int has_format = PySequence_Contains(info.ptr(), n.format);
  if (has_format < 0) raise_pending();
  if (has_format) {
    py::object fmt_v = item(info, n.format);
    py::object expected = state().globals(names().FORMAT);
    if (rich_compare(fmt_v, expected, Py_NE))
      raise_value_error(utf8(to_str(path)) + ": not a " + utf8(expected) + " file (format=" + repr_text(fmt_v) + ")");
  }
  auto table = [&](const char* key) -> const json::Value* { return json::find_last(root, key); };
  py::list categories;
  if (const json::Value* cv = table("categories")) {
    py::object c = json_to_python(*cv);
    if (truth(c)) categories = as_list(c);
  }
  py::list images;
  if (const json::Value* v = table("images")) {
    if (v->type == json::Type::Array) {
      for (uint32_t k = 0; k < v->n; ++k) {
        const json::Value& e = v->items[k];
        py::object im = e.type == json::Type::Object
                            ? image_from_json(state().image_cls, e)
                            : image_from_dict(state().image_cls, json_to_python(e));
        images.append(im);
      }
    } else {
      py::object seq = json_to_python(*v);
      if (truth(seq))
        for (py::handle e : seq) images.append(image_from_dict(state().image_cls, e));
    }
  }
  py::list annotations;
  if (const json::Value* v = table("annotations")) {
    if (v->type == json::Type::Array) {
      IntCache ids;
      for (uint32_t k = 0; k < v->n; ++k) {
        const json::Value& e = v->items[k];
        py::object a = e.type == json::Type::Object
                           ? annotation_from_json(state().ann_cls, e, &ids)
                           : annotation_from_dict(state().ann_cls, json_to_python(e));
        annotations.append(a);
      }
    } else {
      py::object seq = json_to_python(*v);
      if (truth(seq))
        for (py::handle e : seq) annotations.append(annotation_from_dict(state().ann_cls, e));
    }
  }
  if (cls.ptr() == state().doc_cls) return new_doc(categories, images, annotations, info);
  return py::reinterpret_borrow<py::object>(cls)(categories, images, annotations, info);
}

py::object doc_to_dict(py::handle doc) {
  const Names& n = names();
  GcPause no_gc;
  py::dict d;
  d[py::handle(n.info)] = attr(doc, n.info);
  d[py::handle(n.categories)] = attr(doc, n.categories);
  py::list images, annotations;
  for (py::handle im : as_list(attr(doc, n.images)))
    images.append(is_exact(im, state().image_cls) ? image_to_dict(im) : attr(im, n.to_dict)());
  static PyObject* three = PyLong_FromLong(3);
  for (py::handle a : as_list(attr(doc, n.annotations)))
    annotations.append(is_exact(a, state().ann_cls) ? annotation_to_dict(a, three) : attr(a, n.to_dict)());
  d[py::handle(n.images)] = images;
  d[py::handle(n.annotations)] = annotations;
  return std::move(d);
}

std::string doc_text(py::handle doc, py::handle indent) {
  std::string out;
  // A rough size: a few hundred bytes per record saves most regrowth copies.
  Py_ssize_t n_ann = PyObject_Length(attr(doc, names().annotations).ptr());
  if (n_ann < 0) PyErr_Clear();
  else out.reserve(static_cast<size_t>(n_ann) * (indent.is_none() ? 384 : 1024) + 4096);
  json::Writer w = make_json_writer(out, indent);
  write_doc_text(w, doc);
  return out;
}

void doc_save(py::handle doc, py::handle path, py::handle indent) {
  std::string fs = fs_path(path);
  try {
    py::gil_scoped_release nogil;
    io::make_parent_dirs(fs);
  } catch (const io::IoError& e) {
    raise_os_error(e);
  }
  // The whole text is built before any file is touched: a value JSON cannot
  // represent fails here and leaves nothing behind.
  std::string text = doc_text(doc, indent);
  write_file(path, text, false);
}

// ------------------------------------------------------------- lookups

py::object doc_category_ids(py::handle doc) {
  py::set ids;
  for (py::handle c : as_list(attr(doc, names().categories)))
    if (PySet_Add(ids.ptr(), category_id_of(c).ptr()) < 0) raise_pending();
  return std::move(ids);
}

py::object doc_category_name(py::handle doc, py::handle cid) {
  for (py::handle c : as_list(attr(doc, names().categories)))
    if (eq(category_id_of(c), cid)) return to_str(item(c, names().name));
  return to_str(cid);
}

py::object doc_n_points_of(py::handle doc, py::handle cid) {
  static PyObject* two = PyLong_FromLong(2);
  for (py::handle c : as_list(attr(doc, names().categories)))
    if (eq(category_id_of(c), cid)) return to_int(get_or(c, names().n_points, two));
  raise_key_error(cid);
}

py::object doc_image_by_id(py::handle doc) {
  py::dict d;
  for (py::handle im : as_list(attr(doc, names().images)))
    if (PyDict_SetItem(d.ptr(), im_field(im, kImId).ptr(), im.ptr()) < 0) raise_pending();
  return std::move(d);
}

py::object doc_anns_by_image(py::handle doc) {
  const Names& n = names();
  py::dict d;
  for (py::handle a : as_list(attr(doc, n.annotations))) {
    py::object key = ann_field(a, kAnImageId);
    PyObject* lst = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!lst) {
      if (PyErr_Occurred()) raise_pending();
      py::list fresh;
      if (PyDict_SetItem(d.ptr(), key.ptr(), fresh.ptr()) < 0) raise_pending();
      lst = fresh.ptr();
    }
    if (PyList_Append(lst, a.ptr()) < 0) raise_pending();
  }
  for (py::handle im : as_list(attr(doc, n.images))) {
    py::object key = im_field(im, kImId);
    int has = PyDict_Contains(d.ptr(), key.ptr());
    if (has < 0) raise_pending();
    if (!has && PyDict_SetItem(d.ptr(), key.ptr(), py::list().ptr()) < 0) raise_pending();
  }
  return std::move(d);
}

py::object doc_next_image_id(py::handle doc) { return next_id(attr(doc, names().images), state().image_fields); }
py::object doc_next_annotation_id(py::handle doc) {
  return next_id(attr(doc, names().annotations), state().ann_fields);
}

py::object doc_per_class_counts(py::handle doc) {
  py::dict counts;
  static PyObject* zero = PyLong_FromLong(0);
  for (py::handle c : as_list(attr(doc, names().categories))) {
    py::object key = doc_category_name(doc, category_id_of(c));
    if (PyDict_SetItem(counts.ptr(), key.ptr(), zero) < 0) raise_pending();
  }
  for (py::handle a : as_list(attr(doc, names().annotations))) {
    py::object key = doc_category_name(doc, ann_field(a, kAnCategoryId));
    PyObject* cur = PyDict_GetItemWithError(counts.ptr(), key.ptr());
    if (!cur && PyErr_Occurred()) raise_pending();
    py::object next = plus(cur ? borrow(cur) : borrow(zero), 1);
    if (PyDict_SetItem(counts.ptr(), key.ptr(), next.ptr()) < 0) raise_pending();
  }
  return std::move(counts);
}

// Strong references collected for a new list, released if the list is never made.
class Chosen {
 public:
  ~Chosen() {
    for (PyObject* o : items_) Py_DECREF(o);
  }
  void add(PyObject* o) {
    items_.push_back(o);
    Py_INCREF(o);
  }
  py::list release() {
    py::list out(static_cast<py::ssize_t>(items_.size()));
    for (size_t i = 0; i < items_.size(); ++i) PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), items_[i]);
    items_.clear();
    return out;
  }

 private:
  std::vector<PyObject*> items_;
};

// The records of `records` (any iterable, walked once as over a snapshot)
// whose field `field` is a member of `keep`, in order.  The document's own
// list is read in place while no Python code can run (module records, int
// ids); at the first record that needs the interpreter, the rest of the list
// is copied and the walk goes on over the copy.
py::list records_in(py::handle records, const RecordAccess& fields, size_t field, const IdIndex& index,
                    py::handle keep) {
  py::object seq = borrow(records.ptr());
  bool live = PyList_CheckExact(seq.ptr());
  if (!live) seq = as_list(seq);
  Chosen chosen;
  // Records are read ahead of use: their headers, then their field slots,
  // then the field values, so that the cache misses overlap.
  constexpr Py_ssize_t kHeader = 32, kSlot = 16, kValue = 8;
  Py_ssize_t i = 0;
  while (i < PyList_GET_SIZE(seq.ptr())) {
    PyObject** items = reinterpret_cast<PyListObject*>(seq.ptr())->ob_item;
    const Py_ssize_t size = PyList_GET_SIZE(seq.ptr());
    if (i + kHeader < size) {
      char* o = reinterpret_cast<char*>(items[i + kHeader]);
      __builtin_prefetch(o - 4 * sizeof(PyObject*));
      __builtin_prefetch(o);
    }
    if (i + kSlot < size)
      if (PyObject** slot = fields.field_address(items[i + kSlot], field)) __builtin_prefetch(slot);
    if (i + kValue < size)
      if (PyObject* v = fields.peek(items[i + kValue], field)) __builtin_prefetch(v);
    PyObject* rec = items[i];
    if (PyObject* v = fields.peek(rec, field)) {
      if (std::optional<int32_t> pos = index.find(v)) {
        if (*pos >= 0) chosen.add(rec);
        ++i;
        continue;
      }
    }
    // Through the interpreter, which may run Python code.  The copy is made
    // by list(), which allocates the new list before it reads the old one: a
    // collection started by that allocation may run finalizers that change
    // the document's list (a slice reads the old list's size first).
    if (live) {
      seq = as_list(seq);
      live = false;
      if (i >= PyList_GET_SIZE(seq.ptr())) break;
      rec = PyList_GET_ITEM(seq.ptr(), i);
    }
    py::object v = fields.get(rec, field);
    int in = PySet_Contains(keep.ptr(), v.ptr());
    if (in < 0) raise_pending();
    if (in) chosen.add(rec);
    ++i;
  }
  return chosen.release();
}

py::object doc_subset(py::handle doc, py::handle image_ids) {
  const Names& n = names();
  py::set keep;
  std::vector<PyObject*> members;
  py::object it = steal(PyObject_GetIter(image_ids.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object v = steal(raw);
    if (PySet_Add(keep.ptr(), to_int(v).ptr()) < 0) raise_pending();
  }
  if (PyErr_Occurred()) raise_pending();
  {
    Py_ssize_t pos = 0;
    PyObject* key;
    Py_hash_t hash;
    while (_PySet_NextEntry(keep.ptr(), &pos, &key, &hash)) members.push_back(key);
  }
  const IdIndex index(members);  // the members stay alive in `keep`
  py::list cats = as_list(attr(doc, n.categories));
  py::list images = records_in(attr(doc, n.images), state().image_fields, kImId, index, keep);
  py::list annotations = records_in(attr(doc, n.annotations), state().ann_fields, kAnImageId, index, keep);
  return new_doc(cats, images, annotations, dict_copy(attr(doc, n.info)));
}

// ------------------------------------------------------------- merge

py::object doc_merge(py::handle self, py::handle other) {
  const Names& n = names();
  py::list self_cats = as_list(attr(self, n.categories));
  py::list other_cats = as_list(attr(other, n.categories));
  py::list self_names, other_names;
  for (py::handle c : self_cats) self_names.append(item(c, n.name));
  for (py::handle c : other_cats) other_names.append(item(c, n.name));
  if (!eq(self_names, other_names)) raise_value_error("cannot merge docs with different categories");

  // Categories are matched by their position (their names agree there).  When
  // the two documents number them differently, the other document's
  // category ids are translated to the receiver's.
  py::dict cat_map;
  bool translate = false;
  for (size_t i = 0; i < self_cats.size(); ++i) {
    py::object mine, theirs;
    try {
      mine = category_id_of(self_cats[i]);
      theirs = category_id_of(other_cats[i]);
    } catch (py::error_already_set&) {
      continue;  // an entry without a usable id cannot be referred to
    }
    int has = PyDict_Contains(cat_map.ptr(), theirs.ptr());
    if (has < 0) raise_pending();
    if (has) continue;  // the first category with that id wins, as lookups do
    if (PyDict_SetItem(cat_map.ptr(), theirs.ptr(), mine.ptr()) < 0) raise_pending();
    if (!eq(mine, theirs)) translate = true;
  }

  GcPause no_gc;
  py::object out = new_doc(self_cats, as_list(attr(self, n.images)), as_list(attr(self, n.annotations)),
                           dict_copy(attr(self, n.info)));
  py::object img_off = doc_next_image_id(out);
  py::object ann_off = doc_next_annotation_id(out);
  py::list out_images = attr(out, n.images);
  py::list out_anns = attr(out, n.annotations);
  const RecordAccess& imf = state().image_fields;
  const RecordAccess& anf = state().ann_fields;

  // New images; `remap` takes each old id to its new image's id.  The old
  // ids are held: reading a field of a foreign record may run Python code.
  py::dict remap;
  py::list other_images = as_list(attr(other, n.images));
  std::vector<py::object> old_ids, new_ids;
  old_ids.reserve(other_images.size());
  new_ids.reserve(other_images.size());
  OffsetIds image_ids(img_off);
  for (size_t i = 0; i < other_images.size(); ++i) {
    PyObject* im = PyList_GET_ITEM(other_images.ptr(), static_cast<Py_ssize_t>(i));
    py::object vals[kImageFields];
    vals[kImId] = image_ids.at(i);
    for (size_t f = kImFileName; f < kImageFields; ++f) vals[f] = imf.get(im, f);
    PyObject* raw[kImageFields];
    for (size_t f = 0; f < kImageFields; ++f) raw[f] = vals[f].ptr();
    py::object fresh = record_new(state().image_cls, raw, kImageFields);
    py::object old_id = imf.get(im, kImId);
    if (PyDict_SetItem(remap.ptr(), old_id.ptr(), vals[kImId].ptr()) < 0) raise_pending();
    if (PyList_Append(out_images.ptr(), fresh.ptr()) < 0) raise_pending();
    old_ids.push_back(std::move(old_id));
    new_ids.push_back(std::move(vals[kImId]));
  }
  std::vector<PyObject*> old_ptrs(old_ids.size());
  for (size_t i = 0; i < old_ids.size(); ++i) old_ptrs[i] = old_ids[i].ptr();
  const IdIndex index(old_ptrs);

  py::list other_anns = as_list(attr(other, n.annotations));
  OffsetIds ann_ids(ann_off);
  for (size_t j = 0; j < other_anns.size(); ++j) {
    PyObject* a = PyList_GET_ITEM(other_anns.ptr(), static_cast<Py_ssize_t>(j));
    py::object vals[kAnnFields];
    vals[kAnImageId] = anf.get(a, kAnImageId);
    PyObject* old_image = vals[kAnImageId].ptr();
    if (std::optional<int32_t> pos = index.find(old_image)) {
      if (*pos < 0) raise_key_error(vals[kAnImageId]);
      vals[kAnImageId] = new_ids[static_cast<size_t>(*pos)];
    } else {
      PyObject* found = PyDict_GetItemWithError(remap.ptr(), old_image);
      if (!found) {
        if (PyErr_Occurred()) raise_pending();
        raise_key_error(vals[kAnImageId]);
      }
      vals[kAnImageId] = borrow(found);  // held: the reads below may run Python code
    }
    vals[kAnCategoryId] = anf.get(a, kAnCategoryId);
    if (translate) {
      PyObject* mapped = PyDict_GetItemWithError(cat_map.ptr(), vals[kAnCategoryId].ptr());
      if (mapped) vals[kAnCategoryId] = borrow(mapped);
      else if (PyErr_Occurred()) raise_pending();
    }
    vals[kAnId] = ann_ids.at(j);
    for (size_t f = kAnPoints; f < kAnnFields; ++f) vals[f] = anf.get(a, f);
    PyObject* raw[kAnnFields];
    for (size_t f = 0; f < kAnnFields; ++f) raw[f] = vals[f].ptr();
    py::object fresh = record_new(state().ann_cls, raw, kAnnFields);
    if (PyList_Append(out_anns.ptr(), fresh.ptr()) < 0) raise_pending();
  }
  return out;
}

// ------------------------------------------------------------- validate

py::object doc_validate(py::handle doc, py::handle image_root, py::handle check_files) {
  const Names& n = names();
  py::list problems;
  auto add = [&](const std::string& msg) { problems.append(text_object(msg)); };

  py::object cat_ids = doc_category_ids(doc);
  if (PySet_GET_SIZE(cat_ids.ptr()) == 0) add("no categories");

  py::list images = as_list(attr(doc, n.images));
  py::list anns = as_list(attr(doc, n.annotations));
  auto has_duplicates = [&](const py::list& recs, const RecordAccess& fields) {
    py::set seen;
    for (py::handle r : recs)
      if (PySet_Add(seen.ptr(), fields.get(r, 0).ptr()) < 0) raise_pending();
    return static_cast<size_t>(PySet_GET_SIZE(seen.ptr())) < recs.size();
  };
  if (has_duplicates(images, state().image_fields)) add("duplicate image ids");
  if (has_duplicates(anns, state().ann_fields)) add("duplicate annotation ids");

  py::object by_id = doc_image_by_id(doc);
  static PyObject* zero = PyLong_FromLong(0);
  const bool files = truth(check_files) && !image_root.is_none();
  py::object root;
  if (files) root = import_attr("pathlib", "Path")(image_root);
  for (py::handle im : images) {
    py::object w = im_field(im, kImWidth), h = im_field(im, kImHeight);
    // h is compared only when w passes, as `w <= 0 or h <= 0` does.
    if (rich_compare(w, zero, Py_LE) || rich_compare(h, zero, Py_LE))
      add("image " + fmt(im_field(im, kImId)) + ": non-positive size " + fmt(w) + "x" + fmt(h));
    if (files) {
      py::object fn = im_field(im, kImFileName);
      py::object full = steal(PyNumber_TrueDivide(root.ptr(), fn.ptr()));
      if (!truth(full.attr("exists")())) add("image " + fmt(im_field(im, kImId)) + ": file not found " + fmt(fn));
    }
  }

  py::object dedupe = state().globals(names().dedupe);
  for (py::handle a : anns) {
    py::object image_id = ann_field(a, kAnImageId);
    PyObject* im = PyDict_GetItemWithError(by_id.ptr(), image_id.ptr());
    if (!im) {
      if (PyErr_Occurred()) raise_pending();
      add("annotation " + fmt(ann_field(a, kAnId)) + ": unknown image_id " + fmt(image_id));
      continue;
    }
    py::object image = borrow(im);
    std::string prefix = "annotation " + fmt(ann_field(a, kAnId)) + ": ";
    int known = PySet_Contains(cat_ids.ptr(), ann_field(a, kAnCategoryId).ptr());
    if (known < 0) raise_pending();
    if (!known) add(prefix + "unknown category_id " + fmt(ann_field(a, kAnCategoryId)));
    py::object pts = ann_field(a, kAnPoints);
    py::object distinct = steal(PyObject_CallOneArg(dedupe.ptr(), pts.ptr()));
    Py_ssize_t nd = PyObject_Length(distinct.ptr());
    if (nd < 0) raise_pending();
    if (nd < 2) add(prefix + "fewer than 2 distinct vertices");

    py::object keep;
    std::optional<XYView> xy = xy_view(pts, &keep);
    bool finite;
    if (xy) {
      finite = all_finite(*xy);
    } else {
      py::object isfinite = import_attr("numpy", "isfinite");
      finite = truth(isfinite(pts).attr("all")());
    }
    if (!finite) add(prefix + "non-finite coordinates");

    Py_ssize_t nv = xy ? static_cast<Py_ssize_t>(xy->n) : PyObject_Length(pts.ptr());
    if (nv < 0) raise_pending();
    if (nv == 0) continue;
    py::object w1 = plus(im_field(image, kImWidth), 1);
    py::object h1 = plus(im_field(image, kImHeight), 1);
    bool outside;
    auto small_number = [](py::handle v, double* out) {
      if (PyFloat_CheckExact(v.ptr())) { *out = PyFloat_AS_DOUBLE(v.ptr()); return true; }
      if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) { PyErr_Clear(); return false; }
        if (x > (1LL << 53) || x < -(1LL << 53)) return false;
        *out = static_cast<double>(x);
        return true;
      }
      return false;
    };
    double xmax, ymax;
    if (xy && small_number(w1, &xmax) && small_number(h1, &ymax)) {
      outside = outside_box(*xy, xmax, ymax);
    } else {
      // Through NumPy itself, for any other vertex container or bound type.
      py::object arr = import_attr("numpy", "asarray")(pts);
      py::object xs = arr[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
      py::object ys = arr[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)];
      py::object m1 = py::int_(-1);
      auto any = [](py::object cmp) { return truth(cmp.attr("any")()); };
      outside = any(compare_object(xs, m1, Py_LT)) ||
                any(compare_object(ys, m1, Py_LT)) ||
                any(compare_object(xs, w1, Py_GT)) ||
                any(compare_object(ys, h1, Py_GT));
    }
    if (outside)
      add(prefix + "coordinates outside image " + fmt(im_field(image, kImId)) + " (" + fmt(im_field(image, kImWidth)) +
          "x" + fmt(im_field(image, kImHeight)) + ")");
  }
  return std::move(problems);
}

}  // namespace dravik_json
}  // namespace kd
