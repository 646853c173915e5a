// Internal declarations shared by the translation units of the annotation
// document module.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "kd/json_text.h"
#include "kd/pyclass.h"
#include "kd/pyglue.h"
#include "kd/pyobj.h"
#include "points.h"

namespace kd {
namespace dravik_json {
namespace py = pybind11;

// Interned attribute and key names, created once when the module loads and
// kept for the life of the process.
struct Names {
  PyObject *id, *file_name, *width, *height, *source, *group, *parent, *geo, *extra;
  PyObject *image_id, *category_id, *points, *iscrowd, *occluded, *attributes, *parent_annotation_id,
      *cut_ends, *score;
  PyObject *categories, *images, *annotations, *info, *name, *n_points, *format, *version, *labelspace,
      *generator;
  PyObject *to_dict, *get, *items;
  // Module globals.
  PyObject *as_points, *dedupe, *FORMAT, *FORMAT_VERSION, *version_text;
};
const Names& names();

// The module's classes and its namespace (for `as_points`, `dedupe` and
// `__version__`, looked up at each use as module globals are).
struct ModuleState {
  ModuleNamespace globals;
  // kelvor_dravik.geometry.as_points as imported at load (a strong reference).
  PyObject* stock_as_points = nullptr;
  PyObject* image_cls = nullptr;
  PyObject* ann_cls = nullptr;
  PyObject* doc_cls = nullptr;
  // Field access of the two record classes (direct for their own instances).
  RecordAccess image_fields;
  RecordAccess ann_fields;
};
ModuleState& state();
void init_names();

// Field positions of the records, in declaration order.
enum ImageField : size_t { kImId, kImFileName, kImWidth, kImHeight, kImSource, kImGroup, kImParent, kImGeo, kImExtra,
                           kImageFields };
enum AnnField : size_t { kAnId, kAnImageId, kAnCategoryId, kAnPoints, kAnIscrowd, kAnOccluded, kAnAttributes,
                         kAnParent, kAnCutEnds, kAnScore, kAnnFields };

// getattr(record, field): read directly from the module's own records.
inline py::object im_field(py::handle im, ImageField f) { return state().image_fields.get(im, f); }
inline py::object ann_field(py::handle a, AnnField f) { return state().ann_fields.get(a, f); }


// ------------------------------------------------------------- helpers

// setattr / getitem with the interpreter's errors (getattr and mapping.get
// are kd::attr and kd::get_or, kd/pyglue.h).
void set_attr(py::handle o, PyObject* name, py::handle v);
py::object item(py::handle mapping, PyObject* key);
// f"{v}"
std::string fmt(py::handle v);
// A float64 n x 2 (or n x k) array view, when `points` is a 2-D float64
// ndarray whose second dimension is 2.
std::optional<XYView> xy_view(py::handle points, py::object* keep);

// ------------------------------------------------------------- records

void annotation_post_init(py::handle self);
py::object image_to_dict(py::handle im);
py::object image_from_dict(py::handle cls, py::handle d);
py::object image_from_json(py::handle cls, const json::Value& obj);
void write_image(json::Writer& w, py::handle im);

py::object annotation_to_dict(py::handle ann, py::handle ndigits);
py::object annotation_from_dict(py::handle cls, py::handle d);
// Equal small ints read from one file share one object: an annotation's
// image and category ids repeat across the file.
class IntCache {
 public:
  IntCache() = default;
  IntCache(const IntCache&) = delete;
  IntCache& operator=(const IntCache&) = delete;
  ~IntCache() {
    for (PyObject* o : objs_) Py_XDECREF(o);
  }
  py::object get(long long v) {
    if (v < 0 || v >= kSize) return steal(PyLong_FromLongLong(v));
    if (objs_.empty()) objs_.assign(kSize, nullptr);
    PyObject*& slot = objs_[static_cast<size_t>(v)];
    if (!slot) slot = steal(PyLong_FromLongLong(v)).release().ptr();
    return borrow(slot);
  }

 private:
  static constexpr long long kSize = 1 << 16;
  std::vector<PyObject*> objs_;
};

py::object annotation_from_json(py::handle cls, const json::Value& obj, IntCache* ids = nullptr);
void write_annotation(json::Writer& w, py::handle ann);

}  // namespace dravik_json
}  // namespace kd
