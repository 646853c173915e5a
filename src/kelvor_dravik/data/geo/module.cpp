// kelvor_dravik.data.geo: georeferencing of images and rasters.  GeoRef (an
// affine pixel-to-world transform with its CRS), raster metadata and windowed
// raster reads, CRS comparison and reprojection.  The work is done in
// crs.cpp and raster.cpp; this file binds it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "geo.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/geo_capi.h"
#include "kd/pyclass.h"
#include "kd/pyio.h"
#include "kd/pyglue.h"
#include "kd/pyobj.h"

namespace py = pybind11;

namespace kd {
namespace geo {
namespace {

// NumPy's NPY_ARRAY_ALIGNED: an array made from a buffer at an odd offset is
// copied to aligned storage before it is read through a double pointer.
constexpr int kNpyAligned = 0x0100;
using Points = py::array_t<double, py::array::c_style | py::array::forcecast | kNpyAligned>;

// Null until define runs. It then holds a reference released from its py::object, so no static
// destructor tries to drop it after the interpreter has shut down.
PyObject* g_georef_cls = nullptr;

// Raises the interpreter's error for a GeoError; `path_obj` is the caller's
// path, attached to a file-not-found error.
[[noreturn]] void raise_geo(const GeoError& e, py::handle path_obj = py::handle()) {
  // A read cut short by a signal (Ctrl-C while GDAL waits on a FIFO, say)
  // ends with that signal's exception.
  check_signals();
  // A nonzero err selects OSError, anything else ValueError. Both branches throw
  // error_already_set, so control never returns to the caller's catch block.
  if (e.err) {
    errno = e.err;
    py::object name = path_obj ? py::reinterpret_borrow<py::object>(path_obj)
                               : steal(PyUnicode_DecodeFSDefault(e.filename.c_str()));
    // The interpreter picks the exception class from errno, so ENOENT reaches the caller as
    // FileNotFoundError with the path in its filename attribute.
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
  }
  const std::string msg = e.what();
  // Messages can quote a path whose bytes are not valid UTF-8. Strict decoding would then replace
  // the real message with a UnicodeDecodeError.
  PyObject* text = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "surrogateescape");
  if (!text) raise_pending();
  PyErr_SetObject(PyExc_ValueError, text);
  // PyErr_SetObject takes its own reference, so the one from the decoding must be dropped here.
  Py_DECREF(text);
  throw py::error_already_set();
}

// A CRS argument: text, or none / empty text for "no CRS".
bool crs_arg(py::handle v, std::string* out) {
  // A None leaves `out` untouched. An empty text also gives false, after `out` has been set to it.
  if (v.is_none()) return false;
  if (!PyUnicode_Check(v.ptr()))
    raise_type_error("crs must be text or None, got " + utf8(to_str(py::type::handle_of(v).attr("__name__"))));
  *out = utf8(v);
  return !out->empty();
}

// An n x 2 array of 64-bit floats from any array-like (an empty input gives 0 x 2).
Points points_arg(py::handle pts) {
  // On failure ensure returns a null array and clears the Python error, so the reason for the
  // failure is lost here and has to be produced again below.
  Points a = Points::ensure(pts);
  if (!a) {
    // Let NumPy raise its own error for what it cannot convert, or for a
    // copy it cannot allocate (a broadcast view of many rows, for instance).
    py::module_ np = py::module_::import("numpy");
    a = Points::ensure(np.attr("ascontiguousarray")(pts, np.attr("float64")));
    // Reached when NumPy managed the conversion but ensure still gave nothing. With no Python
    // error left to pass on, it is reported as MemoryError.
    if (!a) {
      PyErr_NoMemory();
      raise_pending();
    }
  }
  // Tested before the shape, so that an empty list, whose shape is (0,), counts as zero points and
  // is not rejected for having one dimension.
  if (a.size() == 0) return Points(std::vector<py::ssize_t>{0, 2});
  if (a.ndim() != 2 || a.shape(1) != 2) {
    py::tuple shape(a.ndim());
    for (py::ssize_t i = 0; i < a.ndim(); ++i) shape[static_cast<size_t>(i)] = py::int_(a.shape(i));
    raise_value_error("points must be an n x 2 array of (x, y) rows, got shape " + repr_text(shape));
  }
  // This can be the caller's own array when it already has the right type and layout, so users of
  // the result must only read it and write to a new array.
  return a;
}

// Reads the transform attribute afresh on each call. The length is checked again because exactly
// six slots are copied out.
Affine affine_of(py::handle self) {
  py::object t = self.attr("transform");
  Affine A;
  double v[6];
  py::tuple tt = py::reinterpret_borrow<py::object>(t).cast<py::tuple>();
  if (tt.size() != 6) raise_value_error("transform must hold six numbers, got " + std::to_string(tt.size()));
  for (size_t i = 0; i < 6; ++i) v[i] = to_float(tt[i]);
  A.a = v[0]; A.b = v[1]; A.c = v[2]; A.d = v[3]; A.e = v[4]; A.f = v[5];
  return A;
}

// Transform to a tuple of six floats, in the order a, b, c, d, e, f.
py::tuple transform_arg(py::handle t) {
  // Text, bytes and dicts are iterable and would pass the tuple conversion below: b"abcdef" would
  // turn into the six numbers 97 to 102.
  if (PyUnicode_Check(t.ptr()) || PyBytes_Check(t.ptr()) || (PyMapping_Check(t.ptr()) && PyDict_Check(t.ptr())))
    raise_type_error("transform must be a sequence of six numbers");
  // Takes any other iterable, a generator included, and walks it once, so the count check and the
  // loop see the same items.
  py::object seq = steal(PySequence_Tuple(t.ptr()));
  py::tuple tt = seq.cast<py::tuple>();
  if (tt.size() != 6) raise_value_error("transform must hold six numbers, got " + std::to_string(tt.size()));
  py::tuple out(6);
  for (size_t i = 0; i < 6; ++i) {
    const double x = to_float(tt[i]);
    // A single NaN or infinity would spread into the mapped coordinates, so it is refused when the
    // transform is set.
    if (!std::isfinite(x)) raise_value_error("transform must hold finite numbers, got " + repr_text(tt));
    out[i] = py::float_(x);
  }
  return out;
}

// The values go in by position and must follow the field order given to make_record in define:
// transform, crs, units.
py::object new_georef(py::tuple transform, py::object crs, py::object units) {
  return record_new(g_georef_cls, {transform, crs, units});
}

// points_arg guarantees contiguous rows of two doubles, which is what Affine::apply needs to walk
// the raw pointers. Zero rows give a 0 x 2 result.
py::array_t<double> map_points(const Affine& A, py::handle pts) {
  Points a = points_arg(pts);
  const size_t n = static_cast<size_t>(a.shape(0));
  py::array_t<double> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(n), 2});
  A.apply(a.data(), out.mutable_data(), n);
  return out;
}

// ------------------------------------------------------------------ reprojection

struct ReprojState {
  // Guards r, because Reprojector does no locking of its own and one Python object can be called
  // from several threads.
  std::mutex m;
  std::unique_ptr<Reprojector> r;
  // The capsule stores the address of this member, and its state field points back to the
  // enclosing struct. The struct must therefore stay at one heap address for as long as the
  // capsule lives.
  GeoReprojectApi api;
};

// Matches the function pointer type in the capsule's table. It touches no Python object, so it can
// run with or without the GIL.
void reproj_apply(void* state, const double* in, double* out, size_t n) {
  auto* st = static_cast<ReprojState*>(state);
  // A thread may wait here while holding the GIL. That cannot deadlock with reproject_call,
  // because a thread that released the GIL drops this lock before taking the GIL back.
  std::lock_guard<std::mutex> g(st->m);
  st->r->apply(in, out, n);
}

PyObject* g_reprojector_cls = nullptr;

// The state behind a Reprojector's capsule; `*keep` receives the capsule,
// which owns the state: hold it while the state is used.
ReprojState* reproj_state(py::handle self, py::object* keep) {
  *keep = self.attr("_capi");
  // The lookup compares the capsule's name, so a foreign capsule in _capi gives null with a Python
  // error set, which is raised below.
  auto* api = static_cast<GeoReprojectApi*>(PyCapsule_GetPointer(keep->ptr(), kGeoReprojectCapsule));
  if (!api) raise_pending();
  // The capsule points at the api member, not at the start of ReprojState, so the struct is
  // reached through api->state and not by casting the capsule's pointer.
  return static_cast<ReprojState*>(api->state);
}

// Builds the native state, hands it to a capsule and hangs that on a new Reprojector instance.
// Until the capsule exists, the unique_ptr frees the state on every error path.
py::object make_reproject_fn(py::handle src, py::handle dst) {
  std::string s, d;
  if (!crs_arg(src, &s)) raise_value_error("reproject_fn: source CRS is empty");
  if (!crs_arg(dst, &d)) raise_value_error("reproject_fn: target CRS is empty");
  auto st = std::make_unique<ReprojState>();
  try {
    st->r.reset(new Reprojector(s, d));
  } catch (const GeoError& e) {
    raise_geo(e);
  }
  st->api.version = 1;
  // Must be set before the capsule is created, since the capsule's destructor reads this field to
  // find what to delete.
  st->api.state = st.get();
  st->api.apply = &reproj_apply;
  // Runs when the last reference to the capsule goes. A destructor must not leave a Python error
  // behind, hence the clear when the lookup fails.
  PyObject* cap = PyCapsule_New(&st->api, kGeoReprojectCapsule, [](PyObject* c) {
    auto* api = static_cast<GeoReprojectApi*>(PyCapsule_GetPointer(c, kGeoReprojectCapsule));
    if (api) delete static_cast<ReprojState*>(api->state);
    else PyErr_Clear();
  });
  if (!cap) raise_pending();
  // Ownership passes to the capsule only now. Releasing earlier would leak the state if
  // PyCapsule_New failed, and not releasing at all would delete it twice.
  st.release();
  py::object capsule = steal(cap);
  py::object fn = py::reinterpret_borrow<py::object>(g_reprojector_cls)();
  // src and dst are kept for __repr__. The conversion uses the Reprojector already built, so
  // assigning new values to these attributes does not change the results.
  fn.attr("src") = py::reinterpret_borrow<py::object>(src);
  fn.attr("dst") = py::reinterpret_borrow<py::object>(dst);
  fn.attr("_capi") = capsule;
  return fn;
}

py::array_t<double> reproject_call(py::object self, py::object xy) {
  py::object keep;  // the state lives as long as its capsule
  ReprojState* st = reproj_state(self, &keep);
  // Conversion can run arbitrary Python code, so it is done before the GIL is released and before
  // the state's lock is taken.
  Points a = points_arg(xy);
  const size_t n = static_cast<size_t>(a.shape(0));
  py::array_t<double> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(n), 2});
  double* o = out.mutable_data();
  const double* in = a.data();
  // Short inputs keep the GIL, as handing it over and back could cost more than the conversion.
  // From 4096 rows on, other Python threads may run meanwhile.
  if (n >= 4096) {
    py::gil_scoped_release nogil;
    reproj_apply(st, in, o, n);
  } else {
    reproj_apply(st, in, o, n);
  }
  return out;
}

// ------------------------------------------------------------------ rasters

py::object georef_of(const RasterInfo& info) {
  // A raster with a CRS but no geotransform still gets a GeoRef, whose transform is Affine's
  // default identity (1, 0, 0, 0, 1, 0).
  if (!info.has_transform && !info.has_crs) return py::none();
  double gt[6];
  info.transform.to_gdal(gt);
  py::tuple t = py::make_tuple(info.transform.a, info.transform.b, info.transform.c, info.transform.d,
                               info.transform.e, info.transform.f);
  py::object crs = info.has_crs ? py::object(text_object(info.crs)) : py::object(py::none());
  // An empty unit name becomes None, so Python callers have one value to test for unknown units.
  py::object units = info.has_crs && !info.units.empty() ? py::object(text_object(info.units)) : py::object(py::none());
  return new_georef(t, crs, units);
}

py::object read_raster_georef(py::object path) {
  kd::FsPath p = kd::fs_path_text(path);
  RasterInfo info;
  try {
    // Its scope ends during unwinding, before the catch block runs, so raise_geo has the GIL when
    // it creates Python objects.
    py::gil_scoped_release nogil;
    info = read_info(p.bytes);
  } catch (const GeoError& e) {
    raise_geo(e, p.text);
  }
  return py::make_tuple(georef_of(info), info.width, info.height, info.bands, py::str(info.dtype));
}

py::array_t<uint8_t> read_raster_window(py::object path, py::object x0o, py::object y0o, py::object wo, py::object ho,
                                        py::object bands_o, py::object stretch_o, py::object pad_o) {
  kd::FsPath p = kd::fs_path_text(path);
  const int64_t x0 = to_int64(x0o), y0 = to_int64(y0o), w = to_int64(wo), h = to_int64(ho);
  if (w < 0 || h < 0)
    raise_value_error("window size must not be negative, got " + std::to_string(w) + " x " + std::to_string(h));
  // The bound keeps x0 + w and y0 + h in read_window within 2^41, far from overflowing 64-bit
  // integers.
  constexpr int64_t kMaxCoord = int64_t(1) << 40;
  if (x0 < -kMaxCoord || x0 > kMaxCoord || y0 < -kMaxCoord || y0 > kMaxCoord || w > kMaxCoord || h > kMaxCoord)
    raise_value_error("window out of range: (" + std::to_string(x0) + ", " + std::to_string(y0) + ", " +
                      std::to_string(w) + ", " + std::to_string(h) + ")");
  const int64_t pad = to_int64(pad_o);
  // Checked while still 64 bits wide: the later cast to a byte would turn 256 into 0.
  if (pad < 0 || pad > 255) raise_value_error("pad_value must lie in 0..255, got " + std::to_string(pad));
  if (!PyUnicode_Check(stretch_o.ptr()))
    raise_type_error("stretch must be text, got " + utf8(to_str(py::type::handle_of(stretch_o).attr("__name__"))));
  Stretch stretch;
  if (!parse_stretch(utf8(stretch_o), &stretch))
    raise_value_error("unknown stretch " + repr_text(stretch_o) + " (expected 'percentile', 'minmax' or 'none')");
  // Band numbers, collected once.
  std::vector<int> bands;
  {
    py::object seq = steal(PySequence_Tuple(bands_o.ptr()));
    for (py::handle b : seq) {
      const int64_t v = to_int64(b);
      // Without this check, 4294967297 would narrow to 1 and silently read band 1. Whether a band
      // exists, and whether the list is empty, is checked by read_window once the raster is open.
      if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        raise_value_error("band " + std::to_string(v) + " out of range");
      bands.push_back(static_cast<int>(v));
    }
  }
  // With both sides at 2^40 the byte count is 3 * 2^80, which would wrap to 0 in 64 bits and slip
  // past the limit below.
  unsigned __int128 bytes = static_cast<unsigned __int128>(w) * static_cast<unsigned __int128>(h) * 3u;
  if (bytes > static_cast<unsigned __int128>(std::numeric_limits<py::ssize_t>::max()))
    raise_value_error("window too large: " + std::to_string(w) + " x " + std::to_string(h));
  // The memory starts uninitialised. read_window either fills all h * w * 3 bytes, with pixels or
  // padding, or throws, and then the array is never returned.
  py::array_t<uint8_t> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w), 3});
  uint8_t* dst = out.mutable_data();
  try {
    py::gil_scoped_release nogil;
    read_window(p.bytes, x0, y0, w, h, bands, stretch, static_cast<uint8_t>(pad), dst);
  } catch (const GeoError& e) {
    raise_geo(e, p.text);
  }
  return out;
}

// ------------------------------------------------------------------ module

void define(py::module_& m) {
  // The setting lasts until this object leaves scope at the end of define, so the docstrings below
  // spell out their own signatures.
  py::options options;
  options.disable_function_signatures();
  m.doc() =
      "Georeferencing: GeoRef (affine pixel-to-world transform and CRS), raster metadata and windowed reads "
      "brought to 8-bit RGB, CRS comparison and reprojection (traditional GIS axis order, x/longitude first).";

  // Must list the same names that parse_stretch accepts.
  m.attr("STRETCHES") = py::make_tuple("percentile", "minmax", "none");

  RecordOptions opts;
  opts.doc =
      "Georeference of an image: transform (a, b, c, d, e, f) maps pixel (x, y), origin at the top-left corner, "
      "to world (a*x + b*y + c, d*x + e*y + f); crs is a CRS text (\"EPSG:32633\", WKT) or None; units the map "
      "units (\"m\", \"deg\", ...) or None.";
  // Replaces whatever sequence was passed with a checked tuple of six floats, the form affine_of
  // reads later. It leaves crs and units as given.
  opts.post_init = [](py::handle self) { set_attr_raw(self, py::str("transform"), transform_arg(self.attr("transform"))); };
  py::object georef_cls = make_record(
      m, "GeoRef", {required("transform"), with_default("crs", py::none()), with_default("units", py::none())}, opts);
  g_georef_cls = georef_cls.release().ptr();
  py::handle georef(g_georef_cls);

  def_classmethod(
      georef, "from_json",
      [](py::object cls, py::object d) {
        // Lists, tuples and text also pass PyMapping_Check because they can be subscripted, so
        // sequences are excluded, with dicts let through explicitly.
        if (!PyMapping_Check(d.ptr()) || (PySequence_Check(d.ptr()) && !PyDict_Check(d.ptr())))
          raise_type_error("geo must be a mapping, got " + utf8(to_str(py::type::handle_of(d).attr("__name__"))));
        // Asking first turns a missing key into a ValueError that names the problem, instead of a
        // KeyError from the lookup.
        py::object has = steal(PyObject_CallMethod(d.ptr(), "__contains__", "s", "transform"));
        if (!truth(has)) raise_value_error("geo has no 'transform'");
        py::object t = transform_arg(getitem(d, py::str("transform")));
        // Calling cls and not GeoRef itself lets a subclass build its own type. Missing crs or
        // units become None.
        return cls(t, kd::get_or(d, "crs", py::none()), kd::get_or(d, "units", py::none()));
      },
      py::arg("cls"), py::arg("d"),
      "GeoRef from its serialised form {\"transform\": [a, b, c, d, e, f], \"crs\": ..., \"units\": ...}.");
  def_classmethod(
      georef, "from_gdal",
      [](py::object cls, py::object gt, py::object crs, py::object units) {
        py::tuple g = transform_arg(gt);
        // Reorders GDAL's (c, a, b, f, d, e): (500000, 10, 0, 4600000, 0, -10) becomes (10, 0,
        // 500000, 0, -10, 4600000).
        return cls(py::make_tuple(g[1], g[2], g[0], g[4], g[5], g[3]), crs, units);
      },
      py::arg("cls"), py::arg("geotransform"), py::arg("crs") = py::none(), py::arg("units") = py::none(),
      "GeoRef from a GDAL geotransform (c, a, b, f, d, e).");
  def_method(georef, "to_json", [](py::object self) {
    py::dict d;
    // A list, as JSON has no tuples. It is a copy, so changing it leaves the GeoRef alone.
    d["transform"] = steal(PySequence_List(self.attr("transform").ptr()));
    d["crs"] = self.attr("crs");
    d["units"] = self.attr("units");
    return d;
  }, "The serialised form: {\"transform\": [a, b, c, d, e, f], \"crs\": crs, \"units\": units}.");
  def_property_readonly(georef, "gdal_transform", [](py::object self) {
    Affine A = affine_of(self);
    return py::make_tuple(A.c, A.a, A.b, A.f, A.d, A.e);
  }, "The transform in GDAL's geotransform order (c, a, b, f, d, e).");
  // With transform (10, 0, 500000, 0, -10, 4600000), pixel (2, 3) maps to x = 10*2 + 500000 =
  // 500020 and y = -10*3 + 4600000 = 4599970.
  def_method(georef, "pixel_to_world", [](py::object self, py::object pts) { return map_points(affine_of(self), pts); },
             py::arg("points"), "World coordinates (n x 2, x first) of n x 2 pixel coordinates.");
  def_method(
      georef, "world_to_pixel",
      [](py::object self, py::object pts) {
        Affine inv;
        // Fails when a*e - b*d is zero, as for (1, 2, 0, 2, 4, 0) with 1*4 - 2*2 = 0. This comes
        // before the points are looked at, so even an empty input raises.
        if (!affine_of(self).inverse(&inv)) raise_value_error("transform is not invertible");
        return map_points(inv, pts);
      },
      py::arg("points"), "Pixel coordinates (n x 2) of n x 2 world coordinates.");

  m.def("read_raster_georef", &read_raster_georef, py::arg("path"),
        "read_raster_georef(path) -> (GeoRef or None, width, height, band_count, dtype)\n\n"
        "Metadata of a raster without reading its pixels; the GeoRef is None when the raster has neither a "
        "geotransform nor a CRS.");
  // The default bands need a raster with at least three: read_window rejects any listed band that
  // does not exist, so a single-band file must be read with bands=(1,).
  m.def("read_raster_window", &read_raster_window, py::arg("path"), py::arg("x0"), py::arg("y0"), py::arg("w"),
        py::arg("h"), py::arg("bands") = py::make_tuple(1, 2, 3), py::arg("stretch") = py::str("percentile"),
        py::arg("pad_value") = 114,
        "read_raster_window(path, x0, y0, w, h, bands=(1, 2, 3), stretch='percentile', pad_value=114) -> h x w x 3 uint8\n\n"
        "Reads only the window's rectangle.  One band fills all three channels, two give R, G and G again.  "
        "Stretches: 'percentile' maps each band's 2nd..98th percentile (from GDAL's approximate statistics) to "
        "0..255 and keeps 8-bit bands as they are; 'minmax' maps the approximate min..max of every band; 'none' "
        "clips to 0..255.  Positions outside the raster hold pad_value.");
  m.def("_close_rasters", [] {
    // Closing may wait for a lock that another thread holds while it opens a file, so the GIL is
    // given up. A raster being read at that moment stays open until its reader drops it.
    py::gil_scoped_release nogil;
    close_cached();
  }, "Close the raster files kept open between window reads.");
  m.def(
      "crs_equal",
      [](py::object a, py::object b) {
        std::string sa, sb;
        // Both arguments are converted before anything is decided, so a wrong type in b raises
        // even when a is None.
        const bool ha = crs_arg(a, &sa), hb = crs_arg(b, &sb);
        if (!ha || !hb) return ha == hb;
        try {
          py::gil_scoped_release nogil;
          return crs_same(sa, sb);
        } catch (const GeoError& e) {
          raise_geo(e);  // the GIL is held again here
        }
      },
      py::arg("a"), py::arg("b"), "Whether two CRS texts name the same CRS (None or empty texts equal only each other).");
  py::object rcls = make_class(m, "Reprojector",
                               "Function from n x 2 coordinates in src to n x 2 coordinates in dst, x (longitude) "
                               "first; made by reproject_fn.  Points outside the target's domain give inf.");
  g_reprojector_cls = rcls.release().ptr();
  py::handle reprojector(g_reprojector_cls);
  // Works only on instances that carry _capi, which make_reproject_fn sets; reproj_state reads it
  // on each call.
  def_method(reprojector, "__call__", &reproject_call, py::arg("xy"));
  def_method(reprojector, "__repr__", [](py::object self) {
    return "<Reprojector " + repr_text(self.attr("src")) + " -> " + repr_text(self.attr("dst")) + ">";
  });
  m.def("reproject_fn", &make_reproject_fn, py::arg("src"), py::arg("dst"),
        "reproject_fn(src, dst) -> function mapping n x 2 coordinates in src to dst, x (longitude) first.");
}

}  // namespace
}  // namespace geo
}  // namespace kd

// The macro must expand to the last part of the extension's import name, because the interpreter
// looks for an init function named after it.
PYBIND11_MODULE(KD_MODULE_NAME, m) { kd::geo::define(m); }
