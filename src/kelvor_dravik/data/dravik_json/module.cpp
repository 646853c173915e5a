// kelvor_dravik.data.dravik_json: the native annotation document and its
// records.  Binding layer: names, classes and members; the work is done in
// records.cpp and document.cpp.
#include <pybind11/pybind11.h>

#include "document.h"
#include "dravik.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyclass.h"

namespace py = pybind11;

namespace kd {
namespace dravik_json {

namespace {
// Builds the Python module: interns the attribute names, imports the geometry helpers, creates the
// three record classes and attaches their methods as thin lambdas over the record and document
// functions. Two file-level globals, the name table and the module state, are filled by define()
// at import and read afterwards through names() and state(). The order in define() matters: names
// come first, then the module globals, then each class before the field access and methods that
// depend on it.
Names* g_names = nullptr;
// The PyObject pointers in it are strong references released from their py::object owners, so no
// destructor drops them when the process exits and the interpreter may already be gone.
ModuleState g_state;

// Interned strings let attribute and dict lookups usually match by pointer instead of comparing
// characters.
PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) raise_pending();
  return o;  // kept for the process
}

}  // namespace

// Dereferences without a null check, so init_names() must have completed before the first call.
const Names& names() { return *g_names; }
ModuleState& state() { return g_state; }

void init_names() {
  // A repeated call keeps the existing table, so pointers already taken from it stay valid.
  if (g_names) return;
  auto* n = new Names();
  n->id = intern("id");
  n->file_name = intern("file_name");
  n->width = intern("width");
  n->height = intern("height");
  n->source = intern("source");
  n->group = intern("group");
  n->parent = intern("parent");
  n->geo = intern("geo");
  n->extra = intern("extra");
  n->image_id = intern("image_id");
  n->category_id = intern("category_id");
  n->points = intern("points");
  n->iscrowd = intern("iscrowd");
  n->occluded = intern("occluded");
  n->attributes = intern("attributes");
  n->parent_annotation_id = intern("parent_annotation_id");
  n->cut_ends = intern("cut_ends");
  n->score = intern("score");
  n->categories = intern("categories");
  n->images = intern("images");
  n->annotations = intern("annotations");
  n->info = intern("info");
  n->name = intern("name");
  n->n_points = intern("n_points");
  n->format = intern("format");
  n->version = intern("version");
  n->labelspace = intern("labelspace");
  n->generator = intern("generator");
  n->to_dict = intern("to_dict");
  n->get = intern("get");
  n->items = intern("items");
  n->as_points = intern("as_points");
  n->dedupe = intern("dedupe");
  n->FORMAT = intern("FORMAT");
  n->FORMAT_VERSION = intern("FORMAT_VERSION");
  // Not to be confused with the version field above, which holds the plain key "version".
  n->version_text = intern("__version__");
  // Published only after every field is set, so names() can't expose a half-filled table.
  g_names = n;
}


namespace {

// An exact list is appended to through the C API. Anything else, including a list subclass, goes
// through its own append method, so an override there still runs. The field is read on each call,
// so a list the user has assigned since is the one that grows.
void append_to(py::handle doc, PyObject* field, py::handle rec) {
  py::object lst = attr(doc, field);
  if (PyList_CheckExact(lst.ptr())) {
    if (PyList_Append(lst.ptr(), rec.ptr()) < 0) raise_pending();
  } else {
    lst.attr("append")(rec);
  }
}

void define(py::module_& m) {
  init_names();
  py::options options;
  // The setting is scoped to the options object, so it covers the bindings made below and ends
  // when define() returns.
  options.disable_function_signatures();

  // Imports first, into the module's own namespace.
  m.attr("__version__") = import_name("kelvor_dravik", "__version__");
  m.attr("as_points") = import_name("kelvor_dravik.geometry", "as_points");
  // Holds its own reference: rebinding as_points in the module later changes the global but not
  // this pointer.
  g_state.stock_as_points = py::object(m.attr("as_points")).release().ptr();
  m.attr("dedupe") = import_name("kelvor_dravik.geometry", "dedupe");
  // FORMAT and FORMAT_VERSION are set only after this bind, which works because globals are looked
  // up at each use.
  g_state.globals.bind(m);

  m.attr("FORMAT") = py::str("dravik-json");
  m.attr("FORMAT_VERSION") = py::str("1.0");

  // ---------------------------------------------------------------- DravikImage
  RecordOptions image_opts;
  image_opts.doc = "One image of an annotation document; keys of its JSON object beyond the known ones live in extra.";
  // The field order must match the ImageField enum, because im_field() reads by position: kImWidth
  // is 2, so "width" has to stay third. A new field needs the same place in both. extra gets a new
  // dict per record, so images don't share one.
  py::object image = make_record(m, "DravikImage",
                                 {required("id"), required("file_name"), required("width"), required("height"),
                                  with_default("source", py::none()), with_default("group", py::none()),
                                  with_default("parent", py::none()), with_default("geo", py::none()),
                                  with_new_dict("extra")},
                                 image_opts);
  g_state.image_cls = image.release().ptr();
  g_state.image_fields = RecordAccess(g_state.image_cls);
  py::handle image_cls(g_state.image_cls);
  def_method(image_cls, "to_dict", [](py::object self) { return image_to_dict(self); });
  def_classmethod(image_cls, "from_dict", [](py::object cls, py::object d) { return image_from_dict(cls, d); },
                  py::arg("cls"), py::arg("d"));

  // ---------------------------------------------------------------- DravikAnnotation
  RecordOptions ann_opts;
  ann_opts.doc = "One polyline annotation: an open, ordered n x 2 vertex path in pixel coordinates of its image.";
  // Must be set before make_record, which takes the options by move.
  ann_opts.post_init = [](py::handle self) { annotation_post_init(self); };
  // Same rule as for images, here with AnnField: kAnPoints is 3, so "points" is the fourth entry.
  // The plain defaults are immutable (None, 0, False, a tuple), so records can share them.
  py::object ann = make_record(m, "DravikAnnotation",
                               {required("id"), required("image_id"), required("category_id"), required("points"),
                                with_default("iscrowd", py::int_(0)), with_default("occluded", py::bool_(false)),
                                with_default("attributes", py::none()),
                                with_default("parent_annotation_id", py::none()),
                                with_default("cut_ends", py::make_tuple(false, false)),
                                with_default("score", py::none())},
                               std::move(ann_opts));
  g_state.ann_cls = ann.release().ptr();
  g_state.ann_fields = RecordAccess(g_state.ann_cls);
  py::handle ann_cls(g_state.ann_cls);
  def_method(ann_cls, "to_dict", [](py::object self, py::object ndigits) { return annotation_to_dict(self, ndigits); },
             py::arg("ndigits") = 3);
  def_classmethod(ann_cls, "from_dict", [](py::object cls, py::object d) { return annotation_from_dict(cls, d); },
                  py::arg("cls"), py::arg("d"));
  def_property_readonly(ann_cls, "n_vertices", [](py::object self) {
    // Counts along the first dimension: a 5 x 2 array gives 5, not 10. A negative length means
    // that Python has set an error.
    Py_ssize_t n = PyObject_Length(ann_field(self, kAnPoints).ptr());
    if (n < 0) raise_pending();
    return n;
  });

  // ---------------------------------------------------------------- DravikDoc
  RecordOptions doc_opts;
  doc_opts.doc = "The native annotation document: categories, images, annotations and provenance info.";
  // images and annotations get new lists for each document; with shared ones, add_image on one
  // document would show up in another.
  py::object doc = make_record(m, "DravikDoc",
                               {required("categories"), with_new_list("images"), with_new_list("annotations"),
                                with_new_dict("info")},
                               doc_opts);
  g_state.doc_cls = doc.release().ptr();
  py::handle doc_cls(g_state.doc_cls);

  // Keywords other than the named parameters are collected in kw and passed on as the extra dict.
  def_classmethod(
      doc_cls, "new",
      [](py::object cls, py::object categories, py::object source, py::object labelspace, py::kwargs kw) {
        return doc_new(cls, categories, source, labelspace, kw);
      },
      py::arg("cls"), py::arg("categories"), py::arg("source") = py::str(""), py::arg("labelspace") = py::str(""));
  def_classmethod(doc_cls, "load", [](py::object cls, py::object path) { return doc_load(cls, path); },
                  py::arg("cls"), py::arg("path"));
  def_method(doc_cls, "to_dict", [](py::object self) { return doc_to_dict(self); });
  def_method(
      doc_cls, "save", [](py::object self, py::object path, py::object indent) { doc_save(self, path, indent); },
      py::arg("path"), py::arg("indent") = py::none());

  // Counts images, not annotations. Python's truth test falls back on __len__ when a class has no
  // __bool__, so test for None explicitly rather than by truth.
  def_method(doc_cls, "__len__", [](py::object self) {
    Py_ssize_t n = PyObject_Length(attr(self, names().images).ptr());
    if (n < 0) raise_pending();
    return n;
  });
  def_property_readonly(doc_cls, "category_ids", [](py::object self) { return doc_category_ids(self); });
  def_method(doc_cls, "category_name", [](py::object self, py::object cid) { return doc_category_name(self, cid); },
             py::arg("cid"));
  def_method(doc_cls, "n_points_of", [](py::object self, py::object cid) { return doc_n_points_of(self, cid); },
             py::arg("cid"));
  def_method(doc_cls, "image_by_id", [](py::object self) { return doc_image_by_id(self); });
  def_method(doc_cls, "anns_by_image", [](py::object self) { return doc_anns_by_image(self); });
  def_method(doc_cls, "next_image_id", [](py::object self) { return doc_next_image_id(self); });
  def_method(doc_cls, "next_annotation_id", [](py::object self) { return doc_next_annotation_id(self); });
  // Appends the record as given, assigning no id, and returns the same object so that a caller can
  // create and add in one expression.
  def_method(
      doc_cls, "add_image",
      [](py::object self, py::object img) {
        append_to(self, names().images, img);
        return img;
      },
      py::arg("image"));
  def_method(
      doc_cls, "add_annotation",
      [](py::object self, py::object a) {
        append_to(self, names().annotations, a);
        return a;
      },
      py::arg("ann"));
  def_method(doc_cls, "per_class_counts", [](py::object self) { return doc_per_class_counts(self); });
  def_method(doc_cls, "subset", [](py::object self, py::object ids) { return doc_subset(self, ids); },
             py::arg("image_ids"));
  def_method(doc_cls, "merge", [](py::object self, py::object other) { return doc_merge(self, other); },
             py::arg("other"), "Concatenate two docs with the same categories; ids of ``other`` are re-numbered.");
  def_method(
      doc_cls, "validate",
      [](py::object self, py::object image_root, py::object check_files) {
        return doc_validate(self, image_root, check_files);
      },
      py::arg("image_root") = py::none(), py::arg("check_files") = false,
      "Return a list of problems (empty list == valid).");
}

}  // namespace
}  // namespace dravik_json
}  // namespace kd

// KD_MODULE_NAME has to match the name the extension is imported under, since it forms the init
// symbol Python looks up. An exception thrown from define() makes the import fail.
PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() = "The native annotation document DravikDoc and its records DravikImage and DravikAnnotation.";
  kd::dravik_json::define(m);
}
