// Image sources: uniform access to the 8-bit RGB pixels of one image, held in
// memory (ArraySource) or read window by window from a geo-raster
// (RasterSource).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyclass.h"
#include "kd/pyglue.h"
#include "kd/pyobj.h"
#include "tilewalk.h"

namespace kd::tilewalk {
using namespace pybind11::literals;

namespace {

py::object np_mod() { return py::module_::import("numpy"); }

// Shared by all three classes: the subclass initialisers call it directly as a C++ function rather
// than through Python's super(). Width and height go through to_int, so a NumPy integer from a
// shape or a raster reader is converted before it is stored.
void image_source_init(py::object self, py::object width, py::object height, py::object geo, py::object name) {
  self.attr("width") = kd::to_int(width);
  self.attr("height") = kd::to_int(height);
  self.attr("geo") = geo;
  self.attr("name") = name;
}

py::object image_source_window(py::object, py::object, py::object, py::object, py::object, py::object) {
  // Sets the Python error first, because error_already_set takes over whatever error is pending
  // when it is constructed.
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

// Calls window through the Python attribute, so a subclass's override does the reading and full
// needs no version of its own. The rectangle is exactly the image, so no padding value is passed.
py::object image_source_full(py::object self) {
  return self.attr("window")(0, 0, self.attr("width"), self.attr("height"));
}

// Normalises the input in a fixed order: channels, then dtype, then channel count and memory
// layout. Each step is skipped or returns the same data when the array already complies, which is
// why a conforming input stays shared with the caller.
void array_source_init(py::object self, py::object image_rgb, py::object geo, py::object name) {
  py::object np = np_mod();
  py::object arr = np.attr("asarray")(image_rgb);
  if (kd::rich_compare(arr.attr("ndim"), py::int_(2), Py_EQ)) {
    // A grey image: three equal channels.
    py::object none = py::none();
    // The index (..., None) appends an axis, so a 480 x 640 array becomes 480 x 640 x 1, and the
    // repeat along axis 2 makes it 480 x 640 x 3.
    py::tuple idx = py::make_tuple(py::ellipsis(), none);
    arr = np.attr("repeat")(kd::getitem(arr, idx), 3, "axis"_a = 2);
  }
  py::object u8 = np.attr("uint8");
  // For example 300.7 becomes 255, 12.9 becomes 12 and -4 becomes 0. A float image scaled to [0,
  // 1] would therefore end up holding only 0 and 1; callers must scale to 0..255 beforehand. The
  // clip has to precede the cast, since casting out-of-range values to uint8 does not saturate.
  if (!kd::rich_compare(arr.attr("dtype"), u8, Py_EQ)) {
    // Clipped and truncated, not rescaled.
    arr = np.attr("clip")(arr, 0, 255).attr("astype")(u8);
  }
  // Builds the slice :3. PySlice_New returns a new reference, or null with an error set, hence the
  // steal and the check.
  py::object slice3 = py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(3).ptr(), nullptr));
  if (!slice3) kd::raise_pending();
  // Taking three of four channels leaves gaps between pixels, so an RGBA input is copied here into
  // a packed array. A three-channel array that is already contiguous passes through uncopied.
  arr = np.attr("ascontiguousarray")(kd::getitem(arr, py::make_tuple(py::ellipsis(), slice3)));
  self.attr("image") = arr;
  py::tuple shape = arr.attr("shape");
  // NumPy shapes are (height, width, channels), so index 1 is the width.
  image_source_init(self, shape[1], shape[0], geo, name);
}

// Does no bounds handling itself: the coordinates and padding value go straight to extract_chip,
// which is looked up in the module globals at each call, so replacing that name in the module
// takes effect here.
py::object array_source_window(py::object self, py::object x0, py::object y0, py::object w, py::object h,
                               py::object pad_value) {
  return module_global("extract_chip")(self.attr("image"), x0, y0, w, h, pad_value);
}

// Reads only the raster's metadata and stores the path, not an open file or pixels. Size, band
// count and georeference are taken once here, so they describe the file as it was at construction.
void raster_source_init(py::object self, py::object path, py::object bands, py::object stretch) {
  py::object read_georef = py::module_::import("kelvor_dravik.data.geo").attr("read_raster_georef");
  py::object p = py::module_::import("pathlib").attr("Path")(path);
  self.attr("path") = p;
  std::vector<py::object> info = kd::unpack(read_georef(p), 5);
  py::object georef = info[0], width = info[1], height = info[2], count = info[3];
  // Drops band numbers above the raster's count: the default (1, 2, 3) becomes (1, 2) on a
  // two-band raster and (1,) on a single-band one. Asking for (4, 5) on three bands leaves
  // nothing, and band 1 is used instead.
  py::list kept;
  for (py::handle b : bands)
    if (kd::rich_compare(b, count, Py_LE)) kept.append(b);
  self.attr("bands") = kept.size() ? py::tuple(kept) : py::make_tuple(1);
  self.attr("stretch") = stretch;
  // A raster without a georeference keeps geo as None; otherwise the serialised form is stored,
  // not the object.
  py::object geo = georef.is_none() ? py::object(py::none()) : georef.attr("to_json")();
  image_source_init(self, width, height, geo, p.attr("name"));
}

// Passes the stored path to the reader on every call, so the file must stay in place for as long
// as the source is used. Bands and stretch are read from the instance each time, so changing those
// attributes affects later windows.
py::object raster_source_window(py::object self, py::object x0, py::object y0, py::object w, py::object h,
                                py::object pad_value) {
  py::object read_window = py::module_::import("kelvor_dravik.data.geo").attr("read_raster_window");
  return read_window(self.attr("path"), x0, y0, w, h, "bands"_a = self.attr("bands"),
                     "stretch"_a = self.attr("stretch"), "pad_value"_a = pad_value);
}

// Chooses by type first, then by file suffix. Arrays are tested before Path(src), which would
// reject them with a TypeError.
py::object open_source(py::object src, py::object geo) {
  py::object np = np_mod();
  if (PyObject_IsInstance(src.ptr(), np.attr("ndarray").ptr()) == 1)
    return module_global("ArraySource")(src, "geo"_a = geo);
  py::object path = py::module_::import("pathlib").attr("Path")(src);
  // Lowercased so that SCAN.TIF matches too. Only the last suffix counts: a.b.tif gives .tif.
  std::string suffix = kd::utf8(path.attr("suffix").attr("lower")());
  if (suffix == ".tif" || suffix == ".tiff" || suffix == ".vrt" || suffix == ".jp2")
    return module_global("RasterSource")(path);
  // Imported only on this branch, so arrays and geo-rasters do not need OpenCV here.
  py::object cv2 = py::module_::import("cv2");
  py::object text = kd::to_str(path);
  // imread reports failure by returning None rather than raising. IMREAD_COLOR makes grey files
  // three-channel and drops alpha, in BGR order, which is why the channels are swapped below.
  py::object img = cv2.attr("imread")(text, cv2.attr("IMREAD_COLOR"));
  if (img.is_none()) {
    // A read cut short by a signal (Ctrl-C while waiting on a FIFO, say)
    // ends with that signal's exception, not as an unreadable file.
    kd::check_signals();
    PyErr_SetObject(PyExc_FileNotFoundError, py::str("cannot read image " + kd::utf8(text)).ptr());
    throw py::error_already_set();
  }
  py::object rgb = cv2.attr("cvtColor")(img, cv2.attr("COLOR_BGR2RGB"));
  return module_global("ArraySource")(rgb, "geo"_a = geo, "name"_a = path.attr("name"));
}

}  // namespace

// The base class must be created first, because the other two receive it as their parent and
// inherit full from it. Defaults are given here at binding time; the C++ functions always receive
// every argument.
void bind_sources(py::module_& m) {
  py::object base = kd::make_class(
      m, "ImageSource",
      "ImageSource(width, height, geo=None, name='')\n\n"
      "Read access to the 8-bit RGB pixels of one image: width, height, geo (the serialised\n"
      "georeference, or None) and name.  window(x0, y0, w, h, pad_value=114) returns exactly\n"
      "h x w x 3 uint8 RGB, pad_value in every channel outside the image; full() is the whole\n"
      "image.  The base class reads nothing: window raises NotImplementedError.");
  kd::def_method(base, "__init__", &image_source_init, py::arg("width"), py::arg("height"),
                 py::arg("geo") = py::none(), py::arg("name") = py::str(""));
  kd::def_method(base, "window", &image_source_window, py::arg("x0"), py::arg("y0"), py::arg("w"),
                 py::arg("h"), py::arg("pad_value") = 114,
                 "window(x0, y0, w, h, pad_value=114) -> ndarray\n\nNot implemented by the base class.");
  kd::def_method(base, "full", &image_source_full,
                 "full() -> ndarray\n\nwindow(0, 0, width, height): the whole image.");

  py::object arr = kd::make_class(
      m, "ArraySource",
      "ArraySource(image_rgb, geo=None, name='')\n\n"
      "An image held in memory as `image`, a C-contiguous height x width x 3 uint8 RGB array.\n"
      "An input already in that form is kept without a copy (later changes show through);\n"
      "otherwise a grey image gets three equal channels, other dtypes are clipped to [0, 255]\n"
      "and truncated (not rescaled), channels beyond the third are dropped.",
      base);
  kd::def_method(arr, "__init__", &array_source_init, py::arg("image_rgb"),
                 py::arg("geo") = py::none(), py::arg("name") = py::str(""));
  kd::def_method(arr, "window", &array_source_window, py::arg("x0"), py::arg("y0"), py::arg("w"),
                 py::arg("h"), py::arg("pad_value") = 114,
                 "window(x0, y0, w, h, pad_value=114) -> ndarray\n\nextract_chip of the image.");

  py::object ras = kd::make_class(
      m, "RasterSource",
      "RasterSource(path, bands=(1, 2, 3), stretch='percentile')\n\n"
      "A geo-raster read window by window (never decoded whole by a window read).  `bands` keeps\n"
      "the given band numbers that the raster has, in order ((1,) when none is left); `stretch`\n"
      "names the mapping to 8 bits applied by the raster reader; geo is the raster's own\n"
      "georeference, name the file name.",
      base);
  kd::def_method(ras, "__init__", &raster_source_init, py::arg("path"),
                 py::arg("bands") = py::make_tuple(1, 2, 3), py::arg("stretch") = py::str("percentile"));
  kd::def_method(ras, "window", &raster_source_window, py::arg("x0"), py::arg("y0"), py::arg("w"),
                 py::arg("h"), py::arg("pad_value") = 114,
                 "window(x0, y0, w, h, pad_value=114) -> ndarray\n\nOne windowed read of the raster.");

  m.def("open_source", &open_source, py::arg("src"), py::arg("geo") = py::none(),
        "open_source(src, geo=None) -> ImageSource\n\n"
        "An ArraySource for a NumPy array (with geo); a RasterSource for a path ending in .tif,\n"
        ".tiff, .vrt or .jp2 (any case; the raster's own georeference, geo unused); otherwise the\n"
        "file decoded as colour with OpenCV, as RGB, named by its file name.  An unreadable image\n"
        "raises FileNotFoundError('cannot read image <path>').");
}

}  // namespace kd::tilewalk
