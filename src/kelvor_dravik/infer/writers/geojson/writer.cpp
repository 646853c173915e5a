// write_geojson: checks every image's georeference and the CRSs first, then
// turns each annotation into one LineString feature (world coordinates from
// its own image's georeference, reprojected to WGS 84 unless asked
// otherwise, one reprojection function per CRS value per call), building the
// whole one-line JSON text in memory; only then the file is written, through
// the shared atomic writer.  Coordinates that JSON cannot hold (NaN,
// infinities) are refused before anything is written.
#include "writer.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "coords.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/geo_capi.h"
#include "kd/pyio.h"
#include "kd/json_text.h"
#include "kd/numfmt.h"
#include "kd/pyjson.h"
#include "kd/pyglue.h"
#include "kd/pyobj.h"

namespace kd {
namespace geojson {

namespace {

ModuleNamespace g_ns;

py::object global(const char* name) { return g_ns(name); }

std::string text_of(py::handle v) { return utf8(to_str(v)); }

// NumPy's flag of arrays whose items sit at addresses aligned for their type
// (an array made from a buffer at an odd offset is not): only those are read
// through a double pointer.
constexpr int kNpyAligned = 0x0100;

// Rows of exactly two numbers from any iterable of rows, appended to `xy` as
// float(x), float(y); the interpreter's unpacking errors otherwise.
void collect_rows(py::handle coords, std::vector<double>& xy) {
  xy.clear();
  if (py::array::check_(coords)) {
    auto arr = py::reinterpret_borrow<py::array>(coords);
    if (arr.dtype().is(py::dtype::of<double>()) && arr.ndim() == 2 && arr.shape(1) == 2 &&
        (arr.flags() & py::array::c_style) && (arr.flags() & kNpyAligned)) {
      const double* p = static_cast<const double*>(arr.data());
      xy.assign(p, p + 2 * arr.shape(0));
      return;
    }
  }
  py::object it = steal(PyObject_GetIter(coords.ptr()));
  while (PyObject* row_raw = PyIter_Next(it.ptr())) {
    py::object row = steal(row_raw);
    auto vals = kd::unpack<2>(row);
    const double x = to_float(vals[0]);
    const double y = to_float(vals[1]);
    xy.push_back(x);
    xy.push_back(y);
  }
  if (PyErr_Occurred()) raise_pending();
}

// An n x 2 float64 array holding a copy of `xy`.
py::array_t<double> as_array(const std::vector<double>& xy) {
  const py::ssize_t n = static_cast<py::ssize_t>(xy.size() / 2);
  py::array_t<double> a(std::vector<py::ssize_t>{n, 2});
  std::copy(xy.begin(), xy.end(), a.mutable_data());
  return a;
}

// Points stored as the document keeps them: a C-ordered n x 2 float64 array.
const double* plain_points(py::handle pts, size_t* n) {
  if (!py::array::check_(pts)) return nullptr;
  auto arr = py::reinterpret_borrow<py::array>(pts);
  if (!arr.dtype().is(py::dtype::of<double>()) || arr.ndim() != 2 || arr.shape(1) != 2 ||
      !(arr.flags() & py::array::c_style) || !(arr.flags() & kNpyAligned))
    return nullptr;
  *n = static_cast<size_t>(arr.shape(0));
  return static_cast<const double*>(arr.data());
}

struct Affine {
  double a, b, c, d, e, f;
};

// What the features of one image share, worked out at its first annotation.
struct ImageCtx {
  py::object im, g, crs;
  bool fast = false;  // g is exactly GeoRef: its transform is applied here
  Affine A{};
  std::string image_id_text, image_text, parent_image_text;
  bool chip = false, has_parent_image = false;
  py::object dissolve_parent;  // str(parent.get("image"))
  py::object fn;               // reprojection function of crs (to_wgs84 only)
  py::object capsule;          // fn's "_capi", held while `api` is used
  const GeoReprojectApi* api = nullptr;
};

}  // namespace

void bind_namespace(py::module_& m) { g_ns.bind(m); }

py::object class_name(py::handle doc, py::handle labelspace, py::handle cid) {
  if (!labelspace.is_none()) {
    try {
      py::object spec = kd::attr(labelspace, "spec")(cid);
      return kd::attr(spec, "name");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests pass
    }
  }
  return kd::attr(doc, "category_name")(cid);
}

py::object parent_frame_points(py::handle a, py::handle im) {
  py::object parent = kd::attr(im, "parent");
  if (!truth(parent)) parent = py::dict();
  py::float_ zero(0.0), one(1.0);
  py::float_ x0(to_float(kd::get_or(parent, "x0", zero)));
  py::float_ y0(to_float(kd::get_or(parent, "y0", zero)));
  py::float_ scale(to_float(kd::get_or(parent, "scale", one)));
  return global("chip_to_parent")(kd::attr(a, "points"), x0, y0, scale);
}

py::object feature(py::handle coords, py::handle props) {
  std::vector<double> xy;
  collect_rows(coords, xy);
  py::list pairs(xy.size() / 2);
  for (size_t i = 0; i < xy.size() / 2; ++i) {
    py::list pair(2);
    pair[0] = py::float_(xy[2 * i]);
    pair[1] = py::float_(xy[2 * i + 1]);
    pairs[i] = pair;
  }
  py::dict geometry;
  geometry["type"] = "LineString";
  geometry["coordinates"] = pairs;
  py::dict f;
  f["type"] = "Feature";
  f["geometry"] = geometry;
  f["properties"] = py::reinterpret_borrow<py::object>(props);
  return std::move(f);
}

py::object write_geojson(py::handle doc, py::handle out, py::handle labelspace, py::handle to_wgs84_o,
                         py::handle dissolve_o) {
  // 1. the target path
  py::object path = global("Path")(out);
  const bool to_wgs84 = truth(to_wgs84_o);
  const bool dissolve = truth(dissolve_o);

  // 2. images by id, taken once
  py::object images = kd::attr(doc, "image_by_id")();
  py::list image_list = steal(PySequence_List(kd::attr(doc, "images").ptr()));

  // 3. every image needs a georeference
  for (py::handle im : image_list) {
    if (!truth(kd::attr(im, "geo")))
      raise_value_error("image " + text_of(kd::attr(im, "id")) + " (" + repr_text(kd::attr(im, "file_name")) +
                        ") has no 'geo' - cannot write GeoJSON");
  }
  // 4. one georeference per image, in document order
  py::object from_json = kd::attr(global("GeoRef"), "from_json");
  py::dict georefs;
  std::vector<py::object> glist;
  glist.reserve(image_list.size());
  for (py::handle im : image_list) {
    py::object g = from_json(kd::attr(im, "geo"));
    georefs[kd::attr(im, "id")] = g;
    glist.push_back(g);
  }
  // 5. every georeference needs a CRS
  std::vector<py::object> crss;
  crss.reserve(glist.size());
  for (size_t i = 0; i < glist.size(); ++i) {
    py::object crs = kd::attr(glist[i], "crs");
    if (!truth(crs)) {
      py::handle im = image_list[i];
      raise_value_error("image " + text_of(kd::attr(im, "id")) + " (" + repr_text(kd::attr(im, "file_name")) +
                        ") has a 'geo' without a CRS");
    }
    crss.push_back(crs);
  }
  // 6. coordinates kept in the native CRS need one CRS for all images
  py::object native_crs = py::none();
  if (!to_wgs84) {
    if (!crss.empty()) {
      py::object crs_equal = global("crs_equal");
      for (size_t i = 1; i < crss.size(); ++i)
        if (!truth(crs_equal(crss[0], crss[i])))
          raise_value_error("images use different CRSs (" + repr_text(crss[0]) + " vs " + repr_text(crss[i]) +
                            "); use to_wgs84=True");
      native_crs = crss[0];
    }
  }

  // 7.-8. the features
  py::dict reprojectors;
  py::set seen;
  py::dict class_cache;  // class name per integer category id
  py::object georef_cls = global("GeoRef");
  py::object np_round, doc_ref = py::reinterpret_borrow<py::object>(doc);
  std::unordered_map<PyObject*, ImageCtx> ctxs;

  py::list anns = steal(PySequence_List(kd::attr(doc, "annotations").ptr()));
  std::string text;
  text.reserve(64 + anns.size() * 256);
  text.append("{\"type\": \"FeatureCollection\", \"features\": [");
  std::string props;
  std::vector<double> xy;
  bool first_feature = true;

  for (py::handle a : anns) {
    py::object aid = kd::attr(a, "id");
    py::object iid = kd::attr(a, "image_id");
    // 8.1 its image
    PyObject* im_raw;
    py::object im_holder;
    if (PyDict_CheckExact(images.ptr())) {
      im_raw = PyDict_GetItemWithError(images.ptr(), iid.ptr());
      if (!im_raw && PyErr_Occurred()) raise_pending();
    } else {
      const bool has = contains(images, iid);
      if (has) im_holder = getitem(images, iid);
      im_raw = has ? im_holder.ptr() : nullptr;
    }
    if (!im_raw) raise_value_error("annotation " + text_of(aid) + ": unknown image_id " + text_of(iid));
    py::handle im(im_raw);

    // 8.2 its georeference, and what the image's features share
    auto found = ctxs.find(im.ptr());
    if (found == ctxs.end()) {
      ImageCtx c;
      c.im = py::reinterpret_borrow<py::object>(im);
      c.g = getitem(georefs, iid);
      c.crs = kd::attr(c.g, "crs");
      if (py::type::handle_of(c.g).is(georef_cls)) {
        py::object t = steal(PySequence_Tuple(kd::attr(c.g, "transform").ptr()));
        if (PyTuple_GET_SIZE(t.ptr()) == 6) {
          double v[6];
          for (int k = 0; k < 6; ++k) v[k] = to_float(PyTuple_GET_ITEM(t.ptr(), k));
          c.A = Affine{v[0], v[1], v[2], v[3], v[4], v[5]};
          c.fast = true;
        }
      }
      {
        json::Writer w(c.image_id_text);
        write_json_int(w, to_int(kd::attr(im, "id")));
      }
      {
        json::Writer w(c.image_text);
        write_json(w, kd::attr(im, "file_name"));
      }
      py::object parent = kd::attr(im, "parent");
      c.chip = truth(parent);
      if (c.chip) {
        py::object pimg = kd::get_or(parent, "image", py::none());
        c.dissolve_parent = to_str(pimg);
        if (!pimg.is_none()) {
          c.has_parent_image = true;
          json::Writer w(c.parent_image_text);
          write_json_str(w, to_str(pimg));
        }
      }
      found = ctxs.emplace(im.ptr(), std::move(c)).first;
    }
    ImageCtx& c = found->second;

    // 8.3 properties
    py::object cid = kd::attr(a, "category_id");
    py::object name;
    if (PyLong_CheckExact(cid.ptr())) {
      PyObject* hit = PyDict_GetItemWithError(class_cache.ptr(), cid.ptr());
      if (!hit && PyErr_Occurred()) raise_pending();
      if (hit) {
        name = borrow(hit);
      } else {
        name = class_name(doc, labelspace, cid);
        class_cache[cid] = name;
      }
    } else {
      name = class_name(doc, labelspace, cid);
    }
    props.clear();
    {
      json::Writer w(props);
      w.begin_object();
      w.key_plain("class");
      write_json(w, name);
      w.key_plain("category_id");
      write_json_int(w, to_int(cid));
      py::object score = kd::attr(a, "score");
      if (!score.is_none()) {
        bool overflow = false;
        const double s = round_ndigits(to_float(score), 5, &overflow);
        if (overflow) raise(PyExc_OverflowError, "rounded value too large to represent");
        if (!std::isfinite(s))
          raise_value_error("annotation " + text_of(aid) + ": non-finite score " + float_repr(s) +
                            " - cannot write GeoJSON");
        w.key_plain("score");
        w.number(s);
      }
      w.key_plain("image_id");
      w.raw(c.image_id_text);
      py::object points = kd::attr(a, "points");
      const Py_ssize_t nv = PyObject_Length(points.ptr());
      if (nv < 0) raise_pending();
      w.key_plain("n_vertices");
      w.int64(nv);
      w.key_plain("image");
      w.raw(c.image_text);
      if (c.chip && c.has_parent_image) {
        w.key_plain("parent_image");
        w.raw(c.parent_image_text);
      }
      w.end_object();
    }

    // 8.4 chip fragments already met in the parent frame are dropped
    if (dissolve && c.chip) {
      py::object pp = parent_frame_points(a, im);
      if (!np_round) np_round = py::module_::import("numpy").attr("round");
      py::object flat = np_round(pp, 3).attr("ravel")().attr("tolist")();
      py::object key = py::make_tuple(c.dissolve_parent, to_int(cid), steal(PySequence_Tuple(flat.ptr())));
      int has = PySet_Contains(seen.ptr(), key.ptr());
      if (has < 0) raise_pending();
      if (has) continue;
      if (PySet_Add(seen.ptr(), key.ptr()) < 0) raise_pending();
    }

    // 8.5 world coordinates from the annotation's own pixels and image
    py::object points = kd::attr(a, "points");
    size_t n = 0;
    const double* px = c.fast ? plain_points(points, &n) : nullptr;
    py::object world_obj;
    if (px) {
      xy.resize(2 * n);
      const Affine& A = c.A;
      for (size_t i = 0; i < n; ++i) {
        const double x = px[2 * i], y = px[2 * i + 1];
        xy[2 * i] = A.a * x + A.b * y + A.c;
        xy[2 * i + 1] = A.d * x + A.e * y + A.f;
      }
    } else {
      world_obj = kd::attr(c.g, "pixel_to_world")(points);
    }

    // 8.6 output coordinates
    if (to_wgs84) {
      if (!c.fn) {
        PyObject* f = PyDict_GetItemWithError(reprojectors.ptr(), c.crs.ptr());
        if (!f && PyErr_Occurred()) raise_pending();
        if (f) {
          c.fn = borrow(f);
        } else {
          c.fn = global("reproject_fn")(c.crs, global("WGS84"));
          reprojectors[c.crs] = c.fn;
        }
        // The capsule owns the C state behind `api`: it is held here, so that
        // Python code run later in the loop (a label space, a score's
        // __float__) cannot free it by rebinding or deleting fn._capi.
        // Without it, a plain function: called with arrays below.
        py::object capsule = kd::attr_or(c.fn, "_capi");
        if (capsule && PyCapsule_IsValid(capsule.ptr(), kGeoReprojectCapsule)) {
          auto* api = static_cast<const GeoReprojectApi*>(PyCapsule_GetPointer(capsule.ptr(), kGeoReprojectCapsule));
          if (api && api->version == 1) {
            c.capsule = std::move(capsule);
            c.api = api;
          }
        }
      }
      if (c.api) {
        if (world_obj) collect_rows(world_obj, xy);
        c.api->apply(c.api->state, xy.data(), xy.data(), xy.size() / 2);
      } else {
        py::object res = world_obj ? c.fn(world_obj) : c.fn(as_array(xy));
        collect_rows(res, xy);
      }
    } else if (world_obj) {
      collect_rows(world_obj, xy);
    }

    // JSON has no NaN or infinities: such a file would be unreadable
    const size_t nrows = xy.size() / 2;
    const size_t bad = first_non_finite(xy.data(), nrows);
    if (bad < nrows)
      raise_value_error("annotation " + text_of(aid) + ": non-finite coordinate (" + float_repr(xy[2 * bad]) + ", " +
                        float_repr(xy[2 * bad + 1]) + ") at vertex " + std::to_string(bad) +
                        " - cannot write GeoJSON");

    // 8.7 the feature
    if (!first_feature) text.append(", ");
    first_feature = false;
    text.append("{\"type\": \"Feature\", \"geometry\": {\"type\": \"LineString\", \"coordinates\": ");
    append_positions(text, xy.data(), nrows);
    text.append("}, \"properties\": ");
    text.append(props);
    text.push_back('}');
  }
  text.push_back(']');

  // 9. the collection
  if (!to_wgs84 && truth(native_crs)) {
    text.append(", \"crs\": {\"type\": \"name\", \"properties\": {\"name\": ");
    json::Writer w(text);
    write_json(w, native_crs);
    text.append("}}");
  }
  text.push_back('}');

  // 10.-13. the file, replaced as a whole
  write_file(path, text);
  return path;
}

}  // namespace geojson
}  // namespace kd
