// DravikImage and DravikAnnotation: construction step, mapping form, text
// form and reading back.
#include <pybind11/numpy.h>

#include <climits>
#include <cstring>
#include <vector>

#include "dravik.h"
#include "kd/pyobj.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/numfmt.h"
#include "kd/pyclass.h"
#include "kd/pyjson.h"

namespace kd {
namespace dravik_json {
namespace {

// The eight keys an image object knows; every other key goes to `extra`.
bool is_known_image_key(PyObject* k) {
  // PyUnicode_Compare accepts only str objects, so this test has to come first. A key of another
  // type is never a known name and so ends up in `extra`.
  if (!PyUnicode_Check(k)) return false;
  const Names& n = names();
  // The pointer test settles interned keys at once; the comparison catches an equal string that is
  // a different object.
  for (PyObject* name : {n.id, n.file_name, n.width, n.height, n.source, n.group, n.parent, n.geo})
    if (k == name || PyUnicode_Compare(k, name) == 0) return true;
  return false;
}

// The same test for keys that are still JSON text. Both overloads must list the same names, or
// image_from_dict and image_from_json would disagree about what belongs in `extra`.
bool is_known_image_key(std::string_view k) {
  static const char* const known[] = {"id", "file_name", "width", "height", "source", "group", "parent", "geo"};
  for (const char* name : known)
    if (k == name) return true;
  return false;
}

// Calls cls(**fields) unless cls is the module's own class, which is built
// directly (same result, no argument parsing).
py::object construct(py::handle cls, PyObject* own, const std::vector<PyObject*>& keys, const py::object* values,
                     size_t count) {
  if (cls.ptr() == own) {
    // Borrowed pointers only: the caller's `values` keep the objects alive during the call.
    // `count` must not exceed 16; the key lists below hold nine and ten names.
    PyObject* raw[16];
    for (size_t i = 0; i < count; ++i) raw[i] = values[i].ptr();
    return record_new(cls, raw, count);
  }
  // Another class, such as a subclass, gets an ordinary keyword call, so its own constructor runs.
  // Value i is passed under the name keys[i], which ties the order of `values` to the key list.
  py::dict kw;
  for (size_t i = 0; i < count; ++i) kw[py::handle(keys[i])] = values[i];
  return steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr()));
}

// Indexed by ImageField in image_to_dict and write_image, and matched by position with the `vals`
// arrays of the readers. A new or moved field therefore has to change in all of these places
// together. The vector takes no references to the names.
const std::vector<PyObject*>& image_keys() {
  static const std::vector<PyObject*> k = [] {
    const Names& n = names();
    return std::vector<PyObject*>{n.id, n.file_name, n.width, n.height, n.source, n.group, n.parent, n.geo, n.extra};
  }();
  return k;
}
// The order is that of the AnnField indices and of `vals` in annotation_from_dict, not the order
// of output: `points` stands before `iscrowd` here, while both output forms put `iscrowd` first.
const std::vector<PyObject*>& ann_keys() {
  static const std::vector<PyObject*> k = [] {
    const Names& n = names();
    return std::vector<PyObject*>{n.id,         n.image_id,   n.category_id,          n.points,   n.iscrowd,
                                  n.occluded,   n.attributes, n.parent_annotation_id, n.cut_ends, n.score};
  }();
  return k;
}

// ndigits of round(x, ndigits); nullopt for None (round to an int).
std::optional<int> ndigits_of(py::handle nd) {
  if (nd.is_none()) return std::nullopt;
  py::object idx = steal(PyNumber_Index(nd.ptr()));
  Py_ssize_t v = PyNumber_AsSsize_t(idx.ptr(), nullptr);  // clamps, as round() does
  // Py_ssize_t can be wider than int, so a second clamp follows: with a 64-bit size, 2**40 becomes
  // INT_MAX instead of losing its high bits in the cast.
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return static_cast<int>(v);
}

// Rounding to a negative number of places can leave the range of a double: 1.7976931348623157e308
// at nd = -308 would be 2e308. That case raises OverflowError, so callers never see an infinity
// made by rounding.
double rounded(double x, int nd) {
  bool overflow = false;
  double r = round_ndigits(x, nd, &overflow);
  if (overflow) raise(PyExc_OverflowError, "rounded value too large to represent");
  return r;
}

// round(float(v), nd) as a Python object.
py::object round_obj(py::handle v, const std::optional<int>& nd) {
  double x = to_float(v);
  if (nd) return steal(PyFloat_FromDouble(rounded(x, *nd)));
  // With no digit count Python's own round() does the work, giving an int (2.5 becomes 2) and
  // raising for NaN and infinity. The function is looked up once and its reference is kept for the
  // life of the process.
  static PyObject* round_fn = nullptr;
  if (!round_fn) round_fn = py::object(py::module_::import("builtins").attr("round")).release().ptr();
  return steal(PyObject_CallOneArg(round_fn, steal(PyFloat_FromDouble(x)).ptr()));
}

// Iterates the rows of a generic points value, calling f(x, y) with the two
// items of each row.
template <class F>
void for_each_row(py::handle points, F f) {
  py::object it = steal(PyObject_GetIter(points.ptr()));
  while (PyObject* row = PyIter_Next(it.ptr())) {
    // PyIter_Next returns a new reference. Taking ownership before the unpacking means the row is
    // released even when unpacking or `f` throws.
    py::object r = steal(row);
    auto xy = kd::unpack<2>(row);
    f(xy[0], xy[1]);
  }
  // PyIter_Next returns null both at the end and on an error, so only the error indicator tells a
  // finished loop from a failed one.
  if (PyErr_Occurred()) raise_pending();
}

// A new C-ordered rows x 2 float64 array; *data points at its (unset) values.
py::object new_xy_array(size_t rows, double** data) {
  auto& api = py::detail::npy_api::get();
  Py_intptr_t dims[2] = {static_cast<Py_intptr_t>(rows), 2};
  PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
  if (!descr) raise_pending();
  // This call takes over the reference to `descr` even when it fails, so `descr` must not be
  // released here. With null strides and data NumPy allocates a C-ordered block itself, and the
  // caller has to fill every value before the array is handed on.
  PyObject* arr = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 2, dims, nullptr, nullptr, 0, nullptr);
  if (!arr) raise_pending();
  *data = reinterpret_cast<double*>(py::detail::array_proxy(arr)->data);
  return steal(arr);
}

// np.asarray(v, dtype=np.float64).reshape(-1, 2)
py::object points_from_python(py::handle v) {
  py::object asarray = import_attr("numpy", "asarray");
  py::object f64 = import_attr("numpy", "float64");
  py::object arr = asarray(v, py::arg("dtype") = f64);
  // Four flat numbers become two rows. A total count that is odd cannot be split into pairs, and
  // reshape raises.
  return arr.attr("reshape")(-1, 2);
}

// Integers beyond 2^53 in magnitude may be rounded to a neighbouring double. For other types *out
// stays untouched, so points_from_json checks its values before it calls this.
bool leaf_double(const json::Value& v, double* out) {
  if (v.type == json::Type::Float) { *out = v.d; return true; }
  if (v.type == json::Type::Int) { *out = static_cast<double>(v.i); return true; }
  return false;
}

// The vertex array of a parsed "points" value: a list of [x, y] rows or a
// flat list of coordinates.  Anything else goes through NumPy itself, which
// gives its own result or error.
py::object points_from_json(const json::Value& v) {
  if (v.type == json::Type::Array) {
    double* out = nullptr;
    // An empty list gives an array of shape (0, 2), so later code can rely on two columns even
    // without vertices.
    if (v.n == 0) return new_xy_array(0, &out);
    // The first item alone decides which layout is tried; a list that mixes rows and numbers then
    // fails the check of that layout and drops through to NumPy.
    const json::Value& first = v.items[0];
    bool ok = true;
    size_t count = 0;
    if (first.type == json::Type::Array) {
      // Rows of one length holding numbers only, read in row-major order.
      const uint32_t width = first.n;
      // All rows are checked before anything is allocated, and the first mismatch ends both loops.
      // The second pass can then copy without tests.
      for (uint32_t r = 0; r < v.n && ok; ++r) {
        const json::Value& row = v.items[r];
        ok = row.type == json::Type::Array && row.n == width;
        for (uint32_t c = 0; ok && c < width; ++c) ok = row.items[c].is_number();
      }
      // Rows need not hold two numbers, only an even total, as with reshape(-1, 2): three rows of
      // four numbers make 12 values and 6 points. The widening to size_t comes before the product,
      // which could exceed 32 bits.
      count = static_cast<size_t>(v.n) * width;
      if (ok && count % 2 == 0) {
        py::object arr = new_xy_array(count / 2, &out);
        for (uint32_t r = 0; r < v.n; ++r)
          for (uint32_t c = 0; c < width; ++c) leaf_double(v.items[r].items[c], out++);
        return arr;
      }
    } else {
      // The flat form: [1, 2, 3, 4] gives the rows (1, 2) and (3, 4).
      for (uint32_t k = 0; k < v.n && ok; ++k) ok = v.items[k].is_number();
      count = v.n;
      if (ok && count % 2 == 0) {
        py::object arr = new_xy_array(count / 2, &out);
        for (uint32_t k = 0; k < v.n; ++k) leaf_double(v.items[k], out++);
        return arr;
      }
    }
  }
  // Ragged rows, odd totals, values that are not numbers and a value that is no array all arrive
  // here.
  return points_from_python(json_to_python(v));
}

// A parsed Int needs no conversion. Everything else takes the same to_int as the dict readers, so
// both sources convert or refuse a value by the same rule.
py::object json_int(const json::Value& v) {
  if (v.type == json::Type::Int) return steal(PyLong_FromLongLong(v.i));
  return to_int(json_to_python(v));
}

[[noreturn]] void missing(PyObject* key) { raise_key_error(py::handle(key)); }

// `key` and `key_obj` must be the same name in two forms: the text is searched for, the object
// goes into the KeyError. The returned reference points into `obj` and lives only as long as the
// parsed document.
const json::Value& required(const json::Value& obj, const char* key, PyObject* key_obj) {
  const json::Value* v = json::find_last(obj, key);
  if (!v) missing(key_obj);
  return *v;
}

// An absent key reads as None, matching the get_or calls in image_from_dict.
py::object optional_json(const json::Value& obj, const char* key) {
  const json::Value* v = json::find_last(obj, key);
  return v ? json_to_python(*v) : py::none();
}

// Returning the very same object for a finished pair matters to annotation_post_init, which
// compares pointers to decide whether the field must be stored again. Other input is read through
// items 0 and 1, so a list such as [1, 0] becomes (True, False) and further items are ignored.
py::object cut_pair(py::handle ce) {
  // Already a pair of booleans: kept as it is.
  if (PyTuple_CheckExact(ce.ptr()) && PyTuple_GET_SIZE(ce.ptr()) == 2 && PyBool_Check(PyTuple_GET_ITEM(ce.ptr(), 0)) &&
      PyBool_Check(PyTuple_GET_ITEM(ce.ptr(), 1)))
    return borrow(ce.ptr());
  static PyObject* zero = PyLong_FromLong(0);
  static PyObject* one = PyLong_FromLong(1);
  bool a = truth(steal(PyObject_GetItem(ce.ptr(), zero)));
  bool b = truth(steal(PyObject_GetItem(ce.ptr(), one)));
  return py::make_tuple(py::bool_(a), py::bool_(b));
}

}  // namespace

// ------------------------------------------------------------- shared

void set_attr(py::handle o, PyObject* name, py::handle v) {
  if (PyObject_SetAttr(o.ptr(), name, v.ptr()) < 0) raise_pending();
}

py::object item(py::handle mapping, PyObject* key) { return getitem(mapping, key); }

std::string fmt(py::handle v) {
  // The checks are for exact types because a subclass may define its own __format__; such values
  // take the general path at the end.
  if (PyUnicode_CheckExact(v.ptr())) return utf8(v);
  if (PyLong_CheckExact(v.ptr())) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // -1 is both a legal value and the error return, hence the extra look at the error indicator.
    // An int outside long long, such as 2**70, sets `overflow` and is formatted by Python below.
    if (!overflow && !(x == -1 && PyErr_Occurred())) return std::to_string(x);
    PyErr_Clear();
  }
  static PyObject* empty = PyUnicode_FromString("");
  return utf8(steal(PyObject_Format(v.ptr(), empty)));
}

// The view owns nothing. `*keep` receives a strong reference to the array and must outlive the use
// of the view; when the result is nullopt it is left unchanged and the caller iterates the points
// generically.
std::optional<XYView> xy_view(py::handle points, py::object* keep) {
  auto& api = py::detail::npy_api::get();
  PyObject* o = points.ptr();
  if (Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(api.PyArray_Type_)) return std::nullopt;
  auto* arr = py::detail::array_proxy(o);
  auto* descr = py::detail::array_descriptor_proxy(arr->descr);
  if (descr->type_num != py::detail::npy_api::NPY_DOUBLE_ || descr->byteorder == '>') return std::nullopt;
  if (arr->nd != 2 || arr->dimensions[1] != 2) return std::nullopt;
  // XYView counts strides in doubles, so byte strides and the data address must be multiples of 8.
  // A packed n x 2 array has byte strides 16 and 8, giving 2 and 1; the same array with its rows
  // reversed has -16, giving -2.
  if (arr->strides[0] % 8 || arr->strides[1] % 8 || reinterpret_cast<uintptr_t>(arr->data) % 8) return std::nullopt;
  *keep = py::reinterpret_borrow<py::object>(o);
  XYView v;
  v.data = reinterpret_cast<const double*>(arr->data);
  v.n = static_cast<size_t>(arr->dimensions[0]);
  v.row_stride = arr->strides[0] / 8;
  v.col_stride = arr->strides[1] / 8;
  return v;
}

// ------------------------------------------------------------- DravikImage

py::object image_to_dict(py::handle im) {
  py::dict d;
  for (ImageField f : {kImId, kImFileName, kImWidth, kImHeight})
    if (PyDict_SetItem(d.ptr(), image_keys()[f], im_field(im, f).ptr()) < 0) raise_pending();
  // These four are left out when None, unlike the four above, which are stored whatever their
  // value.
  for (ImageField f : {kImSource, kImGroup, kImParent, kImGeo}) {
    py::object v = im_field(im, f);
    if (!v.is_none() && PyDict_SetItem(d.ptr(), image_keys()[f], v.ptr()) < 0) raise_pending();
  }
  // Merged last, so an equal key in `extra` replaces the field's value but keeps its place in the
  // dict. write_image reproduces both effects.
  py::object extra = im_field(im, kImExtra);
  if (PyDict_Update(d.ptr(), extra.ptr()) < 0) raise_pending();
  return std::move(d);
}

void write_image(json::Writer& w, py::handle im) {
  // Members in order; `extra` may override a key already present in place.
  // Keys and values are held strongly: writing a value may run Python code
  // (a mapping's items(), a number's conversion) that changes `extra`.
  struct Entry {
    py::object key;  // interned known name, or a key object of extra
    py::object value;
    bool known;
  };
  // Room for the four fixed members and at most four optional ones; only `more` can grow.
  Entry entries[8];
  int count = 0;
  for (ImageField f : {kImId, kImFileName, kImWidth, kImHeight})
    entries[count++] = {borrow(image_keys()[f]), im_field(im, f), true};
  for (ImageField f : {kImSource, kImGroup, kImParent, kImGeo}) {
    py::object v = im_field(im, f);
    if (!v.is_none()) entries[count++] = {borrow(image_keys()[f]), std::move(v), true};
  }
  py::object extra = im_field(im, kImExtra);
  std::vector<Entry> more;
  // Does by hand what dict.update does in image_to_dict: an equal key takes over the value at its
  // old position, a new one goes to the end. An optional field that is None has no entry, so
  // `extra` holding "source" then adds it at the end. Keys within `extra` need no check against
  // each other, since both loops read them from a dict.
  auto add = [&](PyObject* k, PyObject* v) {
    if (PyUnicode_Check(k)) {
      for (int i = 0; i < count; ++i)
        if (k == entries[i].key.ptr() || PyUnicode_Compare(k, entries[i].key.ptr()) == 0) {
          entries[i].value = borrow(v);
          return;
        }
    }
    more.push_back({borrow(k), borrow(v), false});
  };
  py::object extra_items;  // keeps the pairs of a non-dict mapping alive
  // PyDict_Next hands out borrowed references and forbids changes to the dict's size during the
  // loop. Everything is therefore collected first, and the values are written only after the loop
  // has ended.
  if (PyDict_CheckExact(extra.ptr())) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(extra.ptr(), &pos, &k, &v)) add(k, v);
  } else {
    // Same error as dict.update() for values that are not mappings.
    py::dict tmp;
    if (PyDict_Update(tmp.ptr(), extra.ptr()) < 0) raise_pending();
    extra_items = tmp;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(tmp.ptr(), &pos, &k, &v)) add(k, v);
  }
  w.begin_object();
  for (int i = 0; i < count; ++i) {
    // Entries in this array carry names from image_keys(), which are strings. The keys in `more`
    // come from `extra` and can be of any type, so they go through write_json_key.
    write_json_str_key(w, entries[i].key);
    write_json(w, entries[i].value);
  }
  for (auto& e : more) {
    write_json_key(w, e.key);
    write_json(w, e.value);
  }
  w.end_object();
}

py::object image_from_dict(py::handle cls, py::handle d) {
  const Names& n = names();
  // The required keys are read in a fixed order, so a mapping that lacks several of them raises
  // KeyError for the first in this sequence.
  py::object id = to_int(item(d, n.id));
  py::object file_name = to_str(item(d, n.file_name));
  py::object width = to_int(item(d, n.width));
  py::object height = to_int(item(d, n.height));
  py::object source = get_or(d, n.source, py::none());
  py::object group = get_or(d, n.group, py::none());
  py::object parent = get_or(d, n.parent, py::none());
  py::object geo = get_or(d, n.geo, py::none());
  py::dict extra;
  py::object items;
  if (PyDict_CheckExact(d.ptr())) {
    // Over a snapshot: storing a key hashes it, which may run Python code.
    py::list pairs = steal(PyDict_Items(d.ptr()));
    for (py::handle pair : pairs) {
      PyObject* k = PyTuple_GET_ITEM(pair.ptr(), 0);
      if (!is_known_image_key(k) && PyDict_SetItem(extra.ptr(), k, PyTuple_GET_ITEM(pair.ptr(), 1)) < 0) raise_pending();
    }
  } else {
    // Any other mapping only has to offer items() with pairs. As in for_each_row, the error
    // indicator is examined after the loop, because a null from PyIter_Next does not say why it
    // ended.
    items = attr(d, n.items)();
    py::object it = steal(PyObject_GetIter(items.ptr()));
    while (PyObject* pair = PyIter_Next(it.ptr())) {
      py::object p = steal(pair);
      auto [k, v] = kd::unpack<2>(pair);
      if (!is_known_image_key(k.ptr()) && PyDict_SetItem(extra.ptr(), k.ptr(), v.ptr()) < 0) raise_pending();
    }
    if (PyErr_Occurred()) raise_pending();
  }
  // The order must follow image_keys(), since construct matches values to names by position alone.
  const py::object vals[] = {id, file_name, width, height, source, group, parent, geo, extra};
  return construct(cls, state().image_cls, image_keys(), vals, kImageFields);
}

py::object image_from_json(py::handle cls, const json::Value& obj) {
  const Names& n = names();
  py::object id = json_int(required(obj, "id", n.id));
  const json::Value& fv = required(obj, "file_name", n.file_name);
  // Text is turned into a str directly; a file name of another JSON type goes through to_str, as
  // in image_from_dict.
  py::object file_name = fv.type == json::Type::String ? json_str(fv) : to_str(json_to_python(fv));
  py::object width = json_int(required(obj, "width", n.width));
  py::object height = json_int(required(obj, "height", n.height));
  py::object source = optional_json(obj, "source");
  py::object group = optional_json(obj, "group");
  py::object parent = optional_json(obj, "parent");
  py::object geo = optional_json(obj, "geo");
  py::dict extra;
  // Walks the members in document order. A repeated unknown key overwrites its earlier value but
  // stays in place: {"a": 1, "b": 2, "a": 3} leaves a = 3 before b = 2. The known keys follow the
  // same last-one-counts rule through find_last.
  for (uint32_t k = 0; k < obj.n; ++k) {
    const json::Member& m = obj.members[k];
    if (is_known_image_key(m.key_view())) continue;
    py::object key = json_str(m.key, m.key_len, m.key_flags);
    if (PyDict_SetItem(extra.ptr(), key.ptr(), json_to_python(m.value).ptr()) < 0) raise_pending();
  }
  const py::object vals[] = {id, file_name, width, height, source, group, parent, geo, extra};
  return construct(cls, state().image_cls, image_keys(), vals, kImageFields);
}

// ------------------------------------------------------------- DravikAnnotation

// True for an exact ndarray of native float64 with shape (n, 2): the input
// geometry.as_points returns as it is.
bool plain_xy_array(py::handle points) {
  // Looser than xy_view: strides and alignment do not matter because no coordinate is read here.
  // An array can thus pass this test and still be refused by xy_view later.
  auto& api = py::detail::npy_api::get();
  PyObject* o = points.ptr();
  if (Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(api.PyArray_Type_)) return false;
  auto* arr = py::detail::array_proxy(o);
  auto* descr = py::detail::array_descriptor_proxy(arr->descr);
  return descr->type_num == py::detail::npy_api::NPY_DOUBLE_ && descr->byteorder != '>' && arr->nd == 2 &&
         arr->dimensions[1] == 2;
}

void annotation_post_init(py::handle self) {
  // Looked up on each call, so a replacement of as_points in the module's globals takes effect for
  // annotations built afterwards.
  py::object as_points = state().globals(names().as_points);
  py::object pts = ann_field(self, kAnPoints);
  // The module's as_points is called unless it is still the geometry
  // module's own and the points are what that function returns unchanged.
  if (as_points.ptr() != state().stock_as_points || !plain_xy_array(pts)) {
    py::object norm = steal(PyObject_CallOneArg(as_points.ptr(), pts.ptr()));
    // The field is written only when normalising produced a different object; the same holds for
    // the pair of cut ends below.
    if (norm.ptr() != pts.ptr()) state().ann_fields.set(self, kAnPoints, norm);
  }
  py::object ce = ann_field(self, kAnCutEnds);
  py::object pair = cut_pair(ce);
  if (pair.ptr() != ce.ptr()) state().ann_fields.set(self, kAnCutEnds, pair);
}

py::object annotation_to_dict(py::handle ann, py::handle ndigits_obj) {
  const Names& n = names();
  std::optional<int> nd = ndigits_of(ndigits_obj);
  py::dict d;
  for (AnnField f : {kAnId, kAnImageId, kAnCategoryId})
    if (PyDict_SetItem(d.ptr(), ann_keys()[f], ann_field(ann, f).ptr()) < 0) raise_pending();
  if (PyDict_SetItem(d.ptr(), n.iscrowd, to_int(ann_field(ann, kAnIscrowd)).ptr()) < 0) raise_pending();
  py::object points = ann_field(ann, kAnPoints);
  py::object keep;
  py::list rows;
  // The direct path needs both a readable array and a digit count. With None as digits the results
  // are Python ints, which only the generic path produces.
  if (auto v = xy_view(points, &keep); v && nd) {
    rows = py::list(static_cast<py::ssize_t>(v->n));
    for (size_t i = 0; i < v->n; ++i) {
      PyObject* row = PyList_New(2);
      if (!row) raise_pending();
      // The list takes over the row before its items exist. If rounding then raises, `rows` frees
      // the half-filled row, whose empty slots are null and are skipped on release.
      PyList_SET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i), row);
      PyObject* x = PyFloat_FromDouble(rounded(v->x(i), *nd));
      if (!x) raise_pending();
      PyList_SET_ITEM(row, 0, x);
      PyObject* y = PyFloat_FromDouble(rounded(v->y(i), *nd));
      if (!y) raise_pending();
      PyList_SET_ITEM(row, 1, y);
    }
  } else {
    for_each_row(points, [&](py::handle x, py::handle y) {
      py::object rx = round_obj(x, nd);
      py::object ry = round_obj(y, nd);
      py::list pair;
      pair.append(rx);
      pair.append(ry);
      rows.append(pair);
    });
  }
  if (PyDict_SetItem(d.ptr(), n.points, rows.ptr()) < 0) raise_pending();
  // Optional members appear only when they say something: `occluded` and `attributes` when true,
  // the parent when not None. The readers fill in False and None for them again.
  if (truth(ann_field(ann, kAnOccluded)) && PyDict_SetItem(d.ptr(), n.occluded, Py_True) < 0) raise_pending();
  py::object attributes = ann_field(ann, kAnAttributes);
  if (truth(attributes) && PyDict_SetItem(d.ptr(), n.attributes, attributes.ptr()) < 0) raise_pending();
  py::object parent = ann_field(ann, kAnParent);
  if (!parent.is_none() && PyDict_SetItem(d.ptr(), n.parent_annotation_id, parent.ptr()) < 0) raise_pending();
  // The field may have been assigned after construction, so it is brought to a pair of booleans
  // again before its items are tested.
  py::object ce = cut_pair(ann_field(ann, kAnCutEnds));
  if (truth(PyTuple_GET_ITEM(ce.ptr(), 0)) || truth(PyTuple_GET_ITEM(ce.ptr(), 1))) {
    py::list l;
    l.append(PyTuple_GET_ITEM(ce.ptr(), 0));
    l.append(PyTuple_GET_ITEM(ce.ptr(), 1));
    if (PyDict_SetItem(d.ptr(), n.cut_ends, l.ptr()) < 0) raise_pending();
  }
  py::object score = ann_field(ann, kAnScore);
  if (!score.is_none()) {
    // Scores keep five places whatever ndigits was given: 0.1234567 becomes 0.12346.
    py::object s = steal(PyFloat_FromDouble(rounded(to_float(score), 5)));
    if (PyDict_SetItem(d.ptr(), n.score, s.ptr()) < 0) raise_pending();
  }
  return std::move(d);
}

void write_annotation(json::Writer& w, py::handle ann) {
  // These fields are fetched, and `iscrowd` converted, before the object is opened, so an error at
  // this point leaves the writer untouched. The members then follow in the same order as in
  // annotation_to_dict, and the two have to be changed together.
  py::object id = ann_field(ann, kAnId), image_id = ann_field(ann, kAnImageId);
  py::object category_id = ann_field(ann, kAnCategoryId);
  py::object iscrowd = to_int(ann_field(ann, kAnIscrowd));
  w.begin_object();
  w.key_plain("id");
  write_json(w, id);
  w.key_plain("image_id");
  write_json(w, image_id);
  w.key_plain("category_id");
  write_json(w, category_id);
  w.key_plain("iscrowd");
  write_json_int(w, iscrowd);
  w.key_plain("points");
  py::object points = ann_field(ann, kAnPoints);
  py::object keep;
  if (auto v = xy_view(points, &keep)) {
    // Coordinates have three fixed places here, so 12.34567 is written as 12.346. On overflow the
    // object and the array are still open in the writer, so its text is incomplete when the
    // exception leaves.
    if (!write_rounded_rows(w, *v, 3)) raise(PyExc_OverflowError, "rounded value too large to represent");
  } else {
    w.begin_array();
    for_each_row(points, [&](py::handle x, py::handle y) {
      // Both coordinates are converted and rounded before the inner array is opened, so a failing
      // conversion does not leave half a row behind.
      double rx = rounded(to_float(x), 3);
      double ry = rounded(to_float(y), 3);
      w.begin_array();
      w.raw_with(append_rounded, rx, 3);
      w.raw_with(append_rounded, ry, 3);
      w.end_array();
    });
    w.end_array();
  }
  if (truth(ann_field(ann, kAnOccluded))) {
    w.key_plain("occluded");
    w.boolean(true);
  }
  py::object attributes = ann_field(ann, kAnAttributes);
  if (truth(attributes)) {
    w.key_plain("attributes");
    write_json(w, attributes);
  }
  py::object parent = ann_field(ann, kAnParent);
  if (!parent.is_none()) {
    w.key_plain("parent_annotation_id");
    write_json(w, parent);
  }
  py::object ce = ann_field(ann, kAnCutEnds);
  bool c0, c1;
  // Booleans in a tuple are read in place, without building a new pair. A tuple longer than two is
  // accepted as well, which agrees with cut_pair looking at the first two items only.
  if (PyTuple_CheckExact(ce.ptr()) && PyTuple_GET_SIZE(ce.ptr()) >= 2 && PyBool_Check(PyTuple_GET_ITEM(ce.ptr(), 0)) &&
      PyBool_Check(PyTuple_GET_ITEM(ce.ptr(), 1))) {
    c0 = PyTuple_GET_ITEM(ce.ptr(), 0) == Py_True;
    c1 = PyTuple_GET_ITEM(ce.ptr(), 1) == Py_True;
  } else {
    py::object pair = cut_pair(ce);
    c0 = PyTuple_GET_ITEM(pair.ptr(), 0) == Py_True;
    c1 = PyTuple_GET_ITEM(pair.ptr(), 1) == Py_True;
  }
  // One true end is enough to write both, for example [true, false]. With neither set the member
  // is omitted, and reading it back gives (False, False).
  if (c0 || c1) {
    w.key_plain("cut_ends");
    w.begin_array();
    w.boolean(c0);
    w.boolean(c1);
    w.end_array();
  }
  py::object score = ann_field(ann, kAnScore);
  if (!score.is_none()) {
    w.key_plain("score");
    w.raw_with(append_rounded, rounded(to_float(score), 5), 5);
  }
  w.end_object();
}

py::object annotation_from_dict(py::handle cls, py::handle d) {
  const Names& n = names();
  py::object ce = get_or(d, n.cut_ends, py::none());
  // A missing key, None and an empty list all count as no cuts. Without this step cut_pair would
  // try to take items from them and raise.
  if (!truth(ce)) ce = py::make_tuple(false, false);
  py::object id = to_int(item(d, n.id));
  py::object image_id = to_int(item(d, n.image_id));
  py::object category_id = to_int(item(d, n.category_id));
  py::object points = points_from_python(item(d, n.points));
  static PyObject* zero = PyLong_FromLong(0);
  py::object iscrowd = to_int(get_or(d, n.iscrowd, zero));
  py::object occluded = py::bool_(truth(get_or(d, n.occluded, Py_False)));
  py::object attributes = get_or(d, n.attributes, py::none());
  py::object parent = get_or(d, n.parent_annotation_id, py::none());
  py::object cut = cut_pair(ce);
  py::object score = get_or(d, n.score, py::none());
  const py::object vals[] = {id, image_id, category_id, points, iscrowd, occluded, attributes, parent, cut, score};
  return construct(cls, state().ann_cls, ann_keys(), vals, kAnnFields);
}

// `ids` may be null. When given, it supplies the int objects for image and category ids, values
// that many annotations can have in common; the annotation's own id is made anew.
py::object annotation_from_json(py::handle cls, const json::Value& obj, IntCache* ids) {
  const Names& n = names();
  // The members by name in one pass; the last of equal names counts, as in
  // the mapping the object stands for.
  const json::Value *idv = nullptr, *imv = nullptr, *catv = nullptr, *ptsv = nullptr, *crowdv = nullptr,
                    *occv = nullptr, *attrv = nullptr, *parv = nullptr, *cev = nullptr, *scorev = nullptr;
  for (uint32_t k = 0; k < obj.n; ++k) {
    const json::Member& m = obj.members[k];
    const std::string_view key = m.key_view();
    const json::Value* v = &m.value;
    if (key == "id") idv = v;
    else if (key == "image_id") imv = v;
    else if (key == "category_id") catv = v;
    else if (key == "points") ptsv = v;
    else if (key == "iscrowd") crowdv = v;
    else if (key == "occluded") occv = v;
    else if (key == "attributes") attrv = v;
    else if (key == "parent_annotation_id") parv = v;
    else if (key == "cut_ends") cev = v;
    else if (key == "score") scorev = v;
  }
  // Presence is checked at the point of use, so the first missing key in the order below decides
  // the KeyError, whatever the order in the document.
  auto need = [](const json::Value* v, PyObject* key) -> const json::Value& {
    if (!v) missing(key);
    return *v;
  };
  auto shared_int = [&](const json::Value& v) {
    return ids && v.type == json::Type::Int ? ids->get(v.i) : json_int(v);
  };
  auto optional = [](const json::Value* v) { return v ? json_to_python(*v) : py::none(); };
  const bool ce_set = cev && !cev->falsy();
  // Filled by AnnField index but handed to construct by position, so the enum and ann_keys() must
  // agree.
  py::object vals[kAnnFields];
  vals[kAnId] = json_int(need(idv, n.id));
  vals[kAnImageId] = shared_int(need(imv, n.image_id));
  vals[kAnCategoryId] = shared_int(need(catv, n.category_id));
  vals[kAnPoints] = points_from_json(need(ptsv, n.points));
  static PyObject* zero = PyLong_FromLong(0);
  vals[kAnIscrowd] = crowdv ? json_int(*crowdv) : borrow(zero);
  vals[kAnOccluded] = borrow(occv && !occv->falsy() ? Py_True : Py_False);
  vals[kAnAttributes] = optional(attrv);
  vals[kAnParent] = optional(parv);
  if (!ce_set) {
    // A single tuple serves all annotations without cuts. Tuples cannot be modified, so sharing it
    // has no effect on the others.
    static PyObject* no_cuts = py::make_tuple(false, false).release().ptr();
    vals[kAnCutEnds] = borrow(no_cuts);
  } else if (cev->type == json::Type::Array && cev->n >= 2) {
    // Gives what cut_pair would give for the same list, without first turning the whole value into
    // Python objects.
    vals[kAnCutEnds] = py::make_tuple(py::bool_(!cev->items[0].falsy()), py::bool_(!cev->items[1].falsy()));
  } else {
    // Shorter arrays and other types get Python's own behaviour: [true] has no item 1 and raises
    // IndexError.
    vals[kAnCutEnds] = cut_pair(json_to_python(*cev));
  }
  vals[kAnScore] = optional(scorev);
  return construct(cls, state().ann_cls, ann_keys(), vals, kAnnFields);
}

}  // namespace dravik_json
}  // namespace kd
