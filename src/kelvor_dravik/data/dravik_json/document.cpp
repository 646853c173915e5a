// DravikDoc: creation, file reading and writing, lookups, merge, validation.
#include "document.h"

#include <string>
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
py::object next_id(py::handle records) {
  py::list recs = as_list(records);
  py::object best;
  for (py::handle r : recs) {
    py::object id = attr(r, names().id);
    if (!best) {
      best = id;
      continue;
    }
    if (rich_compare(id, best, Py_GT)) best = id;
  }
  if (!best) return steal(PyLong_FromLong(0));
  return plus(best, 1);
}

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
      for (uint32_t k = 0; k < v->n; ++k) {
        const json::Value& e = v->items[k];
        py::object a = e.type == json::Type::Object
                           ? annotation_from_json(state().ann_cls, e)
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
  else out.reserve(static_cast<size_t>(n_ann) * (indent.is_none() ? 256 : 640) + 4096);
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
    if (PyDict_SetItem(d.ptr(), attr(im, names().id).ptr(), im.ptr()) < 0) raise_pending();
  return std::move(d);
}

py::object doc_anns_by_image(py::handle doc) {
  const Names& n = names();
  py::dict d;
  for (py::handle a : as_list(attr(doc, n.annotations))) {
    py::object key = attr(a, n.image_id);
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
    py::object key = attr(im, n.id);
    int has = PyDict_Contains(d.ptr(), key.ptr());
    if (has < 0) raise_pending();
    if (!has && PyDict_SetItem(d.ptr(), key.ptr(), py::list().ptr()) < 0) raise_pending();
  }
  return std::move(d);
}

py::object doc_next_image_id(py::handle doc) { return next_id(attr(doc, names().images)); }
py::object doc_next_annotation_id(py::handle doc) { return next_id(attr(doc, names().annotations)); }

py::object doc_per_class_counts(py::handle doc) {
  py::dict counts;
  static PyObject* zero = PyLong_FromLong(0);
  for (py::handle c : as_list(attr(doc, names().categories))) {
    py::object key = doc_category_name(doc, category_id_of(c));
    if (PyDict_SetItem(counts.ptr(), key.ptr(), zero) < 0) raise_pending();
  }
  for (py::handle a : as_list(attr(doc, names().annotations))) {
    py::object key = doc_category_name(doc, attr(a, names().category_id));
    PyObject* cur = PyDict_GetItemWithError(counts.ptr(), key.ptr());
    if (!cur && PyErr_Occurred()) raise_pending();
    py::object next = plus(cur ? borrow(cur) : borrow(zero), 1);
    if (PyDict_SetItem(counts.ptr(), key.ptr(), next.ptr()) < 0) raise_pending();
  }
  return std::move(counts);
}

py::object doc_subset(py::handle doc, py::handle image_ids) {
  const Names& n = names();
  py::set keep;
  py::object it = steal(PyObject_GetIter(image_ids.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object v = steal(raw);
    if (PySet_Add(keep.ptr(), to_int(v).ptr()) < 0) raise_pending();
  }
  if (PyErr_Occurred()) raise_pending();
  py::list cats = as_list(attr(doc, n.categories));
  py::list images, annotations;
  for (py::handle im : as_list(attr(doc, n.images))) {
    int in = PySet_Contains(keep.ptr(), attr(im, n.id).ptr());
    if (in < 0) raise_pending();
    if (in) images.append(im);
  }
  for (py::handle a : as_list(attr(doc, n.annotations))) {
    int in = PySet_Contains(keep.ptr(), attr(a, n.image_id).ptr());
    if (in < 0) raise_pending();
    if (in) annotations.append(a);
  }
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
  py::dict remap;
  long i = 0;
  for (py::handle im : as_list(attr(other, n.images))) {
    std::vector<py::object> vals;
    vals.push_back(plus(img_off, i++));
    for (PyObject* k : {n.file_name, n.width, n.height, n.source, n.group, n.parent, n.geo, n.extra})
      vals.push_back(attr(im, k));
    py::object fresh_id = vals[0];
    py::object fresh = record_new(state().image_cls, std::move(vals));
    if (PyDict_SetItem(remap.ptr(), attr(im, n.id).ptr(), fresh_id.ptr()) < 0) raise_pending();
    out_images.append(fresh);
  }
  long j = 0;
  for (py::handle a : as_list(attr(other, n.annotations))) {
    py::object old_image = attr(a, n.image_id);
    PyObject* found = PyDict_GetItemWithError(remap.ptr(), old_image.ptr());
    if (!found) {
      if (PyErr_Occurred()) raise_pending();
      raise_key_error(old_image);
    }
    py::object img = borrow(found);  // held: the lookups below run Python code
    py::object cid = attr(a, n.category_id);
    if (translate) {
      PyObject* mapped = PyDict_GetItemWithError(cat_map.ptr(), cid.ptr());
      if (mapped) cid = borrow(mapped);
      else if (PyErr_Occurred()) raise_pending();
    }
    std::vector<py::object> vals;
    vals.push_back(plus(ann_off, j++));
    vals.push_back(img);
    vals.push_back(cid);
    for (PyObject* k : {n.points, n.iscrowd, n.occluded, n.attributes, n.parent_annotation_id, n.cut_ends, n.score})
      vals.push_back(attr(a, k));
    out_anns.append(record_new(state().ann_cls, std::move(vals)));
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
  auto has_duplicates = [&](const py::list& recs) {
    py::set seen;
    for (py::handle r : recs)
      if (PySet_Add(seen.ptr(), attr(r, n.id).ptr()) < 0) raise_pending();
    return static_cast<size_t>(PySet_GET_SIZE(seen.ptr())) < recs.size();
  };
  if (has_duplicates(images)) add("duplicate image ids");
  if (has_duplicates(anns)) add("duplicate annotation ids");

  py::object by_id = doc_image_by_id(doc);
  static PyObject* zero = PyLong_FromLong(0);
  const bool files = truth(check_files) && !image_root.is_none();
  py::object root;
  if (files) root = import_attr("pathlib", "Path")(image_root);
  for (py::handle im : images) {
    py::object w = attr(im, n.width), h = attr(im, n.height);
    // h is compared only when w passes, as `w <= 0 or h <= 0` does.
    if (rich_compare(w, zero, Py_LE) || rich_compare(h, zero, Py_LE))
      add("image " + fmt(attr(im, n.id)) + ": non-positive size " + fmt(w) + "x" + fmt(h));
    if (files) {
      py::object fn = attr(im, n.file_name);
      py::object full = steal(PyNumber_TrueDivide(root.ptr(), fn.ptr()));
      if (!truth(full.attr("exists")())) add("image " + fmt(attr(im, n.id)) + ": file not found " + fmt(fn));
    }
  }

  py::object dedupe = state().globals(names().dedupe);
  for (py::handle a : anns) {
    py::object image_id = attr(a, n.image_id);
    PyObject* im = PyDict_GetItemWithError(by_id.ptr(), image_id.ptr());
    if (!im) {
      if (PyErr_Occurred()) raise_pending();
      add("annotation " + fmt(attr(a, n.id)) + ": unknown image_id " + fmt(image_id));
      continue;
    }
    py::object image = borrow(im);
    std::string prefix = "annotation " + fmt(attr(a, n.id)) + ": ";
    int known = PySet_Contains(cat_ids.ptr(), attr(a, n.category_id).ptr());
    if (known < 0) raise_pending();
    if (!known) add(prefix + "unknown category_id " + fmt(attr(a, n.category_id)));
    py::object pts = attr(a, n.points);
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
    py::object w1 = plus(attr(image, n.width), 1);
    py::object h1 = plus(attr(image, n.height), 1);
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
      add(prefix + "coordinates outside image " + fmt(attr(image, n.id)) + " (" + fmt(attr(image, n.width)) + "x" +
          fmt(attr(image, n.height)) + ")");
  }
  return std::move(problems);
}

}  // namespace dravik_json
}  // namespace kd
