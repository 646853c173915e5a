// kelvor_dravik.data.synth: deterministic synthetic polyline data sets.
//
// Binding layer: the options record, the module constants and the functions;
// shapes, scenes and the geo tile are computed in shapes.cpp, scene.cpp and
// geotile.cpp.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "draws.h"
#include "geotile.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/io.h"
#include "kd/pyclass.h"
#include "kd/pyio.h"
#include "kd/pyobj.h"
#include "scene.h"
#include "shapes.h"
#include "png.h"

namespace py = pybind11;

namespace kd {
namespace synth {
namespace {



// Compares as Python objects, so an option of any size is range-checked before it is narrowed to a
// C++ integer.
bool lt(py::handle a, py::handle b) { return rich_compare(a, b, Py_LT); }


// ------------------------------------------------------------ SynthOptions

void validate(py::object self) {
  // The constants are made once and their references released into plain handles, so no static
  // destructor touches Python objects after the interpreter has shut down.
  static py::handle zero = py::int_(0).release();
  static py::handle one = py::int_(1).release();
  static py::handle least_size = py::int_(32).release();
  if (lt(self.attr("n_images"), zero) || lt(self.attr("size"), least_size))
    raise_value_error("n_images must be >= 0 and size >= 32");
  py::object min_lines = self.attr("min_lines");
  // The chained test 0 <= min_lines <= max_lines. Equal bounds pass, and 0 with 0 asks for images
  // without lines.
  if (!(rich_compare(zero, min_lines, Py_LE) && rich_compare(min_lines, self.attr("max_lines"), Py_LE)))
    raise_value_error("need 0 <= min_lines <= max_lines");
  static py::handle backgrounds = py::make_tuple("noisy", "blank").release();
  if (!contains(backgrounds, self.attr("background"))) raise_value_error("background must be 'noisy' or 'blank'");
  py::object formats = module_global("FORMATS");
  // Unknown names are gathered first, so the error lists them together. A bare string is walked
  // letter by letter: "cvat" is refused as 'c', 'v', 'a', 't'.
  py::list unknown;
  for (py::handle f : py::reinterpret_borrow<py::iterable>(self.attr("formats")))
    if (!contains(formats, f)) unknown.append(f);
  if (!unknown.empty())
    raise_value_error("unknown formats " + repr_text(unknown) + "; choose from " + repr_text(formats));
  py::object th = self.attr("thickness");
  // PyObject_Length gives -1 with a Python exception already set when the value has no length;
  // raise_pending passes that exception on.
  Py_ssize_t n = PyObject_Length(th.ptr());
  if (n < 0) raise_pending();
  // The length test comes first, so a sequence of another length is refused before it is indexed.
  // (2, 5) and (3, 3) pass, (0, 3) fails on lo < 1 and (5, 2) on hi < lo.
  if (n != 2 || lt(getitem(th, py::int_(0)), one) || lt(getitem(th, py::int_(1)), getitem(th, py::int_(0))))
    raise_value_error("thickness must be (lo, hi) with 1 <= lo <= hi");
}

// Builds the options record with dataclasses.make_dataclass, so it is an ordinary Python
// dataclass. generate relies on that when it turns the options into a dict with asdict.
py::object make_options_class(py::module_& m) {
  py::module_ dc = py::module_::import("dataclasses");
  py::object field = dc.attr("field");
  py::object b = py::module_::import("builtins");
  py::object I = b.attr("int"), F = b.attr("float"), T = b.attr("tuple"), S = b.attr("str"), B = b.attr("bool");
  // One (name, type, field(default=...)) triple in the form make_dataclass takes.
  auto fld = [&](const char* name, py::handle type, py::object def) {
    py::dict kw;
    kw["default"] = def;
    return py::make_tuple(name, type, field(**kw));
  };
  // The order here is the order of the constructor's positional arguments, so moving a field
  // breaks callers that pass values by position.
  py::list fields;
  fields.append(fld("n_images", I, py::int_(64)));
  fields.append(fld("size", I, py::int_(256)));
  fields.append(fld("seed", I, py::int_(0)));
  fields.append(fld("noise", F, py::float_(0.08)));
  fields.append(fld("min_lines", I, py::int_(1)));
  fields.append(fld("max_lines", I, py::int_(6)));
  // The range defaults are tuples because dataclasses refuse a list as a default value.
  fields.append(fld("thickness", T, py::make_tuple(2, 5)));
  fields.append(fld("background", S, py::str("noisy")));
  fields.append(fld("geo", B, py::bool_(false)));
  // A tuple of one string, not the string itself; validate walks this value item by item.
  fields.append(fld("formats", T, py::make_tuple("dravik")));
  fields.append(fld("allow_exit", B, py::bool_(true)));
  py::object cls = dc.attr("make_dataclass")("SynthOptions", fields);
  // make_dataclass cannot know where the class will live. Pickle finds a class by its module and
  // qualified name, so both are set to match the attribute stored on m below.
  cls.attr("__module__") = m.attr("__name__");
  cls.attr("__qualname__") = py::str("SynthOptions");
  cls.attr("__doc__") = py::str(
      "Options of a synthetic set: image count and side, base seed, pixel noise, lines per image, "
      "line thickness range, background kind, geo tile, output formats and whether lines may leave the frame.");
  // Building a record checks nothing, and its fields can still be assigned afterwards. The checks
  // therefore run when validate is called, which generate does before it uses the options.
  def_method(cls, "validate", [](py::object self) { validate(self); },
             "Raise ValueError at the first inconsistent option; the record is not changed.");
  m.attr("SynthOptions") = cls;
  return cls;
}

// ------------------------------------------------------------ generate

// Creates `dir` and its parents (an existing folder is accepted).
void make_dirs(py::handle dir) {
  // The path text is taken while the GIL is still held, since it comes from a Python object; the
  // folder work below then runs without it.
  const std::string path = fs_path(dir);
  try {
    py::gil_scoped_release nogil;
    io::make_dirs(path);
  } catch (const io::IoError& e) {
    // The GIL is held again here: leaving the try block destroyed nogil before this handler was
    // entered, so a Python error can be raised.
    raise_os_error(e);
  }
}

// save_rgb(path, image) with the flushes left to `set` when save_rgb is the
// visualisation module's own writer (same encoder, same bytes); any other
// save_rgb is called as it is.
void save_image(py::handle save_rgb, py::handle viz_save_rgb, py::handle path, py::handle image,
                io::DurableSet& set) {
  if (save_rgb.is(viz_save_rgb) && py::isinstance<py::array_t<uint8_t>>(image)) {
    py::array img = py::reinterpret_borrow<py::array>(image);
    // Takes non-empty rows x columns x 3 images whose sides stay within int even when multiplied
    // by the three channels. Arrays of another shape fall through to the Python save_rgb at the
    // end.
    if (img.ndim() == 3 && img.shape(2) == 3 && img.shape(0) >= 1 && img.shape(1) >= 1 &&
        img.shape(0) <= INT_MAX / 3 && img.shape(1) <= INT_MAX / 3) {
      const std::string fs = fs_path(path);
      // Gives the encoder packed rows; a strided or transposed view is copied into C order first.
      py::array_t<uint8_t, py::array::c_style | py::array::forcecast> rgb(img);
      std::string png, failure;
      {
        // Encoding runs without the GIL, so a failure is kept as text and raised as a Python error
        // after this scope has taken the GIL back.
        py::gil_scoped_release nogil;
        try {
          png = viz::encode_png_rgb(rgb.data(), static_cast<int>(rgb.shape(0)), static_cast<int>(rgb.shape(1)));
        } catch (const std::exception& e) {
          failure = e.what();
        }
      }
      if (!failure.empty()) raise_value_error("save_rgb: " + failure);
      write_file(fs, png, true, &set);
      return;
    }
  }
  save_rgb(path, image);
}

// Path relative to the set's folder, padded to five digits: 7 gives images/00007.png, while 100000
// gives images/100000.png, uncut. The longest 64-bit number needs 28 bytes with prefix and
// terminator, so the buffer of 32 suffices.
std::string image_name(int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "images/%05lld", static_cast<long long>(i));
  return std::string(buf) + ".png";
}

// Renders and saves the images one by one while filling the document, flushes the images, adds the
// geo record, saves dravik.json and then runs the requested export writers. The later steps read
// what the earlier ones put in the document, so their order matters.
py::object generate(py::object out_dir, py::object labelspace, py::object opts) {
  // None, like any other false value, selects the default options.
  if (!truth(opts)) opts = module_global("SynthOptions")();
  // Checked before the first folder is made, so an inconsistent option leaves nothing on disk.
  opts.attr("validate")();
  static py::handle path_type = import_attr("pathlib", "Path").release();
  static py::handle asdict = import_attr("dataclasses", "asdict").release();
  py::object out = path_type(out_dir);
  // Making the images folder with its parents also creates out_dir itself.
  make_dirs(out / py::str("images"));

  py::object doc_cls = module_global("DravikDoc");
  py::object image_cls = module_global("DravikImage");
  py::object ann_cls = module_global("DravikAnnotation");
  // Fetched by name at each call, whereas the viz function below is kept from the first call on.
  // save_image compares the two by identity, so a replaced save_rgb is noticed and called.
  py::object save_rgb = module_global("save_rgb");
  static py::handle viz_save_rgb = import_name("kelvor_dravik.data.viz", "save_rgb").release();
  // The images are flushed to disk together once all are written, before
  // the document that names them is saved.
  io::DurableSet images_written;
  py::dict new_kw;
  new_kw["source"] = py::str("synth");
  new_kw["labelspace"] = labelspace.attr("name");
  // The options are stored in the document as a plain dict, which records how the set was made.
  new_kw["synth"] = asdict(opts);
  py::object doc = doc_cls.attr("new")(labelspace.attr("categories_json")(), **new_kw);
  py::object add_image = doc.attr("add_image");
  py::object add_annotation = doc.attr("add_annotation");

  // Ids run on from the document's next free one, counted here instead of
  // rescanning the annotations for every line.
  py::object next_id = doc.attr("next_annotation_id")();
  static py::handle one = py::int_(1).release();

  // Both stay None when n_images is 0. The geo step is then skipped, but the document is still
  // saved.
  py::object first_image = py::none(), first_record = py::none();
  const int64_t n_images = to_int64(to_int(opts.attr("n_images")));
  py::object size = opts.attr("size");
  py::str source("synth");
  py::object image_kw_names = py::make_tuple("id", "file_name", "width", "height", "source", "group");
  for (int64_t i = 0; i < n_images; ++i) {
    py::int_ index(i);
    // The scene depends on the seed and this index, not on n_images: image 5 is the same in a set
    // of 10 as in a set of 100.
    py::tuple scene = render_scene(index, labelspace, opts);
    py::object image = scene[0];
    const std::string name = image_name(i);
    py::str file_name(name);
    save_image(save_rgb, viz_save_rgb, out / file_name, image, images_written);
    py::dict ikw;
    ikw["id"] = index;
    ikw["file_name"] = file_name;
    ikw["width"] = size;
    ikw["height"] = size;
    ikw["source"] = source;
    // Groups repeat every eight images: 0 to 7 get g0 to g7, and image 8 is g0 again.
    ikw["group"] = py::str("g" + std::to_string(i % 8));
    py::object rec = image_cls(**ikw);
    add_image(rec);
    // Over snapshots: building and adding the records runs Python code.
    for (py::handle g : snapshot(scene[1])) {
      py::tuple gt = snapshot(g);
      if (gt.size() != 3) raise_value_error("a scene line must be a (category id, points, cut ends) triple");
      py::dict akw;
      akw["id"] = next_id;
      akw["image_id"] = index;
      akw["category_id"] = gt[0];
      akw["points"] = gt[1];
      akw["cut_ends"] = gt[2];
      add_annotation(ann_cls(**akw));
      // Advances per fragment, not per drawn line: a line the frame cuts in two takes two
      // consecutive ids. The count runs on across images.
      next_id = steal(PyNumber_Add(next_id.ptr(), one.ptr()));
    }
    // The geo tile is made from image 0, so its pixels and record are kept past the loop.
    if (i == 0) {
      first_image = image;
      first_record = rec;
    }
  }
  (void)image_kw_names;
  sync_files(images_written);

  if (truth(opts.attr("geo")) && !first_image.is_none()) {
    static py::handle zero = py::int_(0).release();
    // The tile gets the annotations of image 0 alone, picked from the document by Python equality
    // on image_id.
    py::list anns0;
    for (py::handle a : snapshot(doc.attr("annotations")))
      if (rich_compare(a.attr("image_id"), zero, Py_EQ)) anns0.append(a);
    py::object georef = module_global("_write_geo")(out, first_image, anns0, doc);
    // Has to happen before the save below; set later, the georeference could not reach
    // dravik.json.
    first_record.attr("geo") = georef;
  }

  // Written whatever formats holds, even when it does not name "dravik"; the other two formats are
  // extras.
  doc.attr("save")(out / py::str("dravik.json"));

  py::object formats = opts.attr("formats");
  if (contains(formats, py::str("cvat"))) {
    // Imported on demand, so a set without this format does not load the writer here.
    py::object writer = import_name("kelvor_dravik.infer.writers.cvat_xml", "write_cvat_xml");
    py::dict kw;
    kw["labelspace"] = labelspace;
    kw["source"] = py::str("manual");
    writer(doc, out / py::str("cvat.xml"), **kw);
  }
  if (contains(formats, py::str("labelme"))) {
    py::object writer = import_name("kelvor_dravik.infer.writers.labelme", "write_labelme");
    py::dict kw;
    kw["image_root"] = out;
    writer(doc, out / py::str("labelme"), **kw);
  }
  return doc;
}

// ------------------------------------------------------------ module

void define(py::module_& m) {
  py::options options;
  // Holds for the m.def calls below while `options` is alive, so the docstrings are just the texts
  // given there.
  options.disable_function_signatures();
  // Comes first because the functions defined here and the scene code look names up through this
  // one shared object.
  module_global.bind(m);

  // Imports first, into the module's own namespace.
  m.attr("json") = py::module_::import("json");
  m.attr("math") = py::module_::import("math");
  m.attr("asdict") = import_name("dataclasses", "asdict");
  m.attr("dataclass") = import_name("dataclasses", "dataclass");
  m.attr("Path") = import_name("pathlib", "Path");
  m.attr("cv2") = py::module_::import("cv2");
  m.attr("np") = py::module_::import("numpy");
  for (const char* n : {"DravikAnnotation", "DravikDoc", "DravikImage"})
    m.attr(n) = import_name("kelvor_dravik.data.dravik_json", n);
  py::object shift = import_name("kelvor_dravik.data.viz", "SHIFT");
  m.attr("SHIFT") = shift;
  m.attr("save_rgb") = import_name("kelvor_dravik.data.viz", "save_rgb");
  // These five names are the ones Geometry::lookup fetches, so they must stay module attributes.
  for (const char* n : {"arc_length", "clip_to_box", "dedupe", "simplify", "touches_border"})
    m.attr(n) = import_name("kelvor_dravik.geometry", n);
  for (const char* n : {"ClassSpec", "LabelSpace"}) m.attr(n) = import_name("kelvor_dravik.labelspace", n);

  m.attr("FORMATS") = py::make_tuple("dravik", "cvat", "labelme");
  m.attr("GEO_CRS") = py::str("EPSG:32633");
  // Order a to f as in Affine. Through to_map, the point (10, 20) becomes x = 10*0.5 + 500000 =
  // 500005 and y = 20*-0.5 + 6000000 = 5999990, so map y falls as image y grows.
  m.attr("GEO_TRANSFORM") = py::make_tuple(0.5, 0.0, 500000.0, 0.0, -0.5, 6000000.0);
  // Two to the power of SHIFT, as a float: a SHIFT of 4 would give 16.0.
  py::object fp = steal(PyNumber_Power(py::float_(2.0).ptr(), shift.ptr(), Py_None));
  m.attr("_FP") = py::float_(to_float(fp));
  const int64_t sh = to_int64(to_int(shift));
  DrawConfig& cfg = draw_config();
  // draw scales points by fp and tells OpenCV to read shift fractional bits, so the two must come
  // from the same SHIFT. They are copied at import; assigning the module's SHIFT later does not
  // reach draw. The value is clamped because the cast to int could not hold a larger one.
  cfg.shift = sh < INT32_MIN ? INT32_MIN : (sh > INT32_MAX ? INT32_MAX : static_cast<int>(sh));
  cfg.fp = to_float(fp);

  make_options_class(m);

  m.def("_catmull_rom", [](py::object ctrl, py::object n) {
    py::array_t<double, py::array::c_style | py::array::forcecast> c(ctrl);
    if (c.ndim() != 2 || c.shape(1) != 2) raise_value_error("_catmull_rom: control points must be an m x 2 array");
    const int64_t k = to_int64(to_int(n));
    if (k < 0) raise_value_error("Number of samples, " + std::to_string(k) + ", must be non-negative.");
    // Tested after the negative case, so the unsigned cast is exact. 2^40 samples of two doubles
    // would already take 16 TiB, so the request ends as a MemoryError before the work starts.
    if (static_cast<uint64_t>(k) > (1ULL << 40)) raise(PyExc_MemoryError, "_catmull_rom: too many samples");
    std::vector<double> s = catmull_rom(c.data(), static_cast<size_t>(c.shape(0)), static_cast<size_t>(k));
    return points_array(s.data(), static_cast<size_t>(k));
  }, py::arg("ctrl"), py::arg("n"), "n samples of the uniform Catmull-Rom spline through the control points.");
  m.def("_sample_range", [](py::object size, py::object allow_exit) {
    auto r = sample_range(to_float(size), truth(allow_exit));
    return py::make_tuple(r.first, r.second);
  }, py::arg("size"), py::arg("allow_exit"), "(lo, hi) of the square the shapes draw their points in.");
  m.def("_straight", [](py::object rng, py::object size, py::object allow_exit) {
    Draws d(rng);
    return straight(d, to_float(size), truth(allow_exit));
  }, py::arg("rng"), py::arg("size"), py::arg("allow_exit"), "A straight segment at least 40 pixels long.");
  m.def("_curve", [](py::object rng, py::object size, py::object n_points, py::object allow_exit) {
    Draws d(rng);
    return curve(d, to_float(size), to_float(n_points), truth(allow_exit), module_global("simplify"));
  }, py::arg("rng"), py::arg("size"), py::arg("n_points"), py::arg("allow_exit"),
     "A Catmull-Rom curve through 3 to 6 points, simplified towards n_points vertices.");
  m.def("_walk", [](py::object rng, py::object size, py::object allow_exit) {
    Draws d(rng);
    return walk(d, to_float(size), truth(allow_exit));
  }, py::arg("rng"), py::arg("size"), py::arg("allow_exit"), "A random walk of 3 to 5 vertices.");
  // Reads just n_points from spec; colour and length limit are applied by render_scene.
  m.def("make_line", [](py::object rng, py::object spec, py::object size, py::object allow_exit) {
    Draws d(rng);
    return make_line(d, spec.attr("n_points"), to_float(size), truth(allow_exit), module_global("simplify"));
  }, py::arg("rng"), py::arg("spec"), py::arg("size"), py::arg("allow_exit"),
     "The points (n x 2 float64) of one synthetic line of the class `spec`, drawn from `rng`.");
  // canvas_side vets the size before the pixel buffers are allocated.
  m.def("_background", [](py::object rng, py::object size, py::object opts) {
    Draws d(rng);
    return background(d, canvas_side(size), opts);
  }, py::arg("rng"), py::arg("size"), py::arg("opts"), "The grey, optionally blobbed and noisy, RGB canvas.");
  m.def("_draw", [](py::object img, py::object pts, py::object color, py::object thickness) {
    draw(img, pts, color, thickness);
  }, py::arg("img"), py::arg("pts"), py::arg("color"), py::arg("thickness"),
     "Draw the open polyline anti-aliased into the uint8 image, in place.");
  m.def("_fragments", [](py::object pts, py::object size, py::object min_length) {
    return fragments(Geometry::lookup(), pts, to_float(size), to_float(min_length));
  }, py::arg("pts"), py::arg("size"), py::arg("min_length"),
     "The line's pieces inside the frame with their cut-end flags, or None when it is rejected.");
  // generate calls the C++ function directly, so replacing this module attribute does not change
  // what generate renders.
  m.def("render_scene", [](py::object index, py::object labelspace, py::object opts) {
    return render_scene(index, labelspace, opts);
  }, py::arg("index"), py::arg("labelspace"), py::arg("opts"),
     "One synthetic image (size x size x 3 uint8 RGB) and its ground truth: (category id, points, cut ends) per fragment.");
  // generate does fetch this one by name from the module, unlike render_scene.
  m.def("_write_geo", [](py::object out_dir, py::object image, py::object anns, py::object doc) {
    return write_geo(out_dir, image, anns, doc);
  }, py::arg("out_dir"), py::arg("image"), py::arg("anns"), py::arg("doc"),
     "Write geo/tile.tif, tile.shp, tile.prj and tile.geojson; return the georeference record.");
  m.def("generate", [](py::object out_dir, py::object labelspace, py::object opts) {
    return generate(out_dir, labelspace, opts);
  }, py::arg("out_dir"), py::arg("labelspace"), py::arg("opts") = py::none(),
     "Write a synthetic set (images, dravik.json and the requested formats) into out_dir; return its document.");

  // The names a star import brings in. The underscored helpers and the imported names stay
  // reachable as attributes.
  py::list all;
  for (const char* n : {"FORMATS", "GEO_CRS", "GEO_TRANSFORM", "SynthOptions", "make_line", "render_scene", "generate"})
    all.append(py::str(n));
  m.attr("__all__") = all;
}

}  // namespace
}  // namespace synth
}  // namespace kd

// The macro must expand to the extension's import name, because Python looks for an init function
// named after it.
PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() = "Deterministic synthetic polyline data sets: options, line shapes, scenes, the geo tile and whole sets.";
  kd::synth::define(m);
}
