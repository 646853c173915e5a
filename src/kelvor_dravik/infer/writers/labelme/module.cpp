// kelvor_dravik.infer.writers.labelme: one LabelMe JSON file per image of an
// annotation document, openable in the LabelMe tool.
//
// Binding layer and file assembly; path rules in paths.cpp.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/json_text.h"
#include "kd/numfmt.h"
#include "kd/pyclass.h"
#include "kd/pyio.h"
#include "kd/pyjson.h"
#include "kd/pyglue.h"
#include "kd/pyobj.h"
#include "paths.h"
#include "shapes.h"

namespace py = pybind11;

namespace kd {
namespace labelme {
namespace {

// os.fspath(p) as text; pathlib refuses anything else.
std::string path_text(py::handle p) {
  // PyOS_FSPath also lets bytes through, so the str check below is what refuses them.
  py::object s = steal(PyOS_FSPath(p.ptr()));
  if (!PyUnicode_Check(s.ptr()))
    raise_type_error(std::string("argument should be a str or an os.PathLike object where __fspath__ returns a str, not '") +
                     Py_TYPE(s.ptr())->tp_name + "'");
  return utf8(s);
}

// Asks Python for the working directory, which relpath takes as its third argument.
std::string cwd_text() {
  static py::handle getcwd = import_attr("os", "getcwd").release();
  return utf8(getcwd());
}

// "imagePath" for `file_name` seen from `json_dir`.
std::string image_path(const std::string& file_name, const PurePath& json_dir, const std::string* image_root,
                       const std::string& cwd) {
  const PurePath name = PurePath::parse(file_name);
  // Without a root the name is only normalised; json_dir and cwd go unused, which is why callers
  // may pass an empty cwd.
  if (!image_root) return name.str();
  // An absolute name ignores the root.
  const PurePath target = name.absolute() ? name : PurePath::parse(*image_root).joined(name);
  try {
    return PurePath::parse(relpath(target.str(), json_dir.str(), cwd)).str();
  } catch (const std::invalid_argument&) {
    // When relpath refuses the pair, the target's own path is written instead of failing the
    // export.
    return target.str();
  }
}

// ------------------------------------------------------------ shapes

struct Rounding {
  // Mirrors round(x) without digits, which yields an integer, whereas ndigits 0 still yields a
  // float.
  bool to_int = false;  // ndigits None
  int ndigits = 3;
};

// Takes None or anything with __index__; a float such as 3.0 raises TypeError.
Rounding read_ndigits(py::handle ndigits) {
  Rounding r;
  if (ndigits.is_none()) {
    r.to_int = true;
    return r;
  }
  py::object i = steal(PyNumber_Index(ndigits.ptr()));
  int overflow = 0;
  // On overflow this returns -1 with no exception set, so the next line treats -1 as an error only
  // when one is pending.
  long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) raise_pending();
  // Clamping keeps the cast to int in range. At 400 digits a double no longer changes, and at -400
  // every finite one becomes zero, so write_rounded handles both ends without rounding.
  if (overflow > 0 || v > 400) v = 400;
  if (overflow < 0 || v < -400) v = -400;
  r.ndigits = static_cast<int>(v);
  return r;
}

// round(x, ndigits) of the interpreter, written as the next JSON value.
void write_rounded(json::Writer& w, double x, const Rounding& r) {
  if (r.to_int) {
    if (std::isnan(x)) raise_value_error("cannot convert float NaN to integer");
    if (std::isinf(x)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    // In the default rounding mode halves go to the even neighbour, as in Python: 2.5 gives 2 and
    // 3.5 gives 4.
    const double v = std::nearbyint(x);
    // The limit lies just below 2^63 (about 9.223e18), so the cast cannot overflow. Larger values
    // go through a Python int, which prints every digit.
    if (std::fabs(v) < 9.2e18) {
      w.int64(static_cast<int64_t>(v));
    } else {
      py::object big = steal(PyLong_FromDouble(v));
      w.raw(utf8(to_str(big)));
    }
    return;
  }
  // NaN and infinities are passed on unrounded here, unlike in the integer case, which raises.
  if (r.ndigits >= 400 || !std::isfinite(x)) {
    w.number(x);
    return;
  }
  if (r.ndigits <= -400) {
    // Multiplying instead of writing 0.0 keeps the sign: -5 gives -0.0, as round() does.
    w.number(0.0 * x);
    return;
  }
  bool overflow = false;
  const double v = round_ndigits(x, r.ndigits, &overflow);
  // Rounding can leave the range of a double: 1.7e308 at -308 digits would be 2e308.
  if (overflow) raise(PyExc_OverflowError, "rounded value too large to represent");
  w.number(v);
}

// Reads the vertex rows of `points` as (x, y) reals; a row of another size
// fails as unpacking it into x, y does.
std::vector<double> vertex_rows(py::handle points) {
  std::vector<double> xy;
  if (py::isinstance<py::array>(points)) {
    py::array a = py::reinterpret_borrow<py::array>(points);
    // Only n x 2 arrays of doubles are copied in one go; the conversion first makes strided or
    // Fortran-ordered ones contiguous. Other input, float32 arrays included, takes the row loop
    // below.
    if (a.ndim() == 2 && a.shape(1) == 2 && py::isinstance<py::array_t<double>>(a)) {
      py::array_t<double, py::array::c_style | py::array::forcecast> c(a);
      xy.assign(c.data(), c.data() + c.size());
      return xy;
    }
  }
  for (py::handle row : py::reinterpret_borrow<py::iterable>(points)) {
    auto t = kd::unpack<2>(row);
    xy.push_back(to_float(t[0]));
    xy.push_back(to_float(t[1]));
  }
  return xy;
}

// Expects `xy` to hold whole pairs and at least two vertices; write_labelme skips shorter lines
// before calling. Keys appear in the file in the order written here.
void write_shape(json::Writer& w, py::handle doc, py::handle ann, const std::vector<double>& xy, const Rounding& r) {
  w.begin_object();
  w.key_plain("label");
  write_json(w, doc.attr("category_name")(ann.attr("category_id")));
  w.key_plain("points");
  w.begin_array();
  for (size_t i = 0; i < xy.size(); i += 2) {
    w.begin_array();
    write_rounded(w, xy[i], r);
    write_rounded(w, xy[i + 1], r);
    w.end_array();
  }
  w.end_array();
  w.key_plain("group_id");
  w.null();
  w.key_plain("shape_type");
  // The size counts numbers: 4 is two vertices, a "line"; three vertices make 6, a "linestrip".
  w.string(xy.size() == 4 ? "line" : "linestrip");
  w.key_plain("flags");
  w.begin_object();
  w.end_object();
  w.key_plain("description");
  py::object score = ann.attr("score");
  // A missing score leaves the description empty, so it cannot be mistaken for a score of zero.
  w.string(score.is_none() ? std::string() : score_text(to_float(score)));
  w.end_object();
}

// ------------------------------------------------------------ files

struct Target {
  std::string json_text;  // the JSON file's path text (UTF-8, surrogates kept)
  std::string fs;         // the same as file-system bytes
  // image_path works out "imagePath" relative to this folder.
  PurePath dir;           // its folder
};

// Works in two passes over one snapshot of the images: the first settles and checks every target
// path, the second builds and writes the files. targets[k] belongs to images[k], so the first pass
// must push exactly one target per image.
py::object write_labelme(py::object doc, py::object out_dir, py::object image_root, py::object version,
                         py::object ndigits) {
  static py::handle path_type = import_attr("pathlib", "Path").release();
  const PurePath out = PurePath::parse(path_text(out_dir));
  std::string root_text;
  const bool has_root = !image_root.is_none();
  if (has_root) root_text = path_text(image_root);
  const std::string version_text = utf8(to_str(version));
  const Rounding rounding = read_ndigits(ndigits);
  py::object groups = doc.attr("anns_by_image")();
  // Snapshots of the document's lists: attribute reads and conversions below
  // run Python code, which may change the lists themselves.
  py::tuple images = snapshot(doc.attr("images"));

  // Every target first: a document whose images would share a LabelMe file,
  // or an image with no name to give its file, is refused before anything
  // is written.
  std::vector<Target> targets;
  targets.reserve(images.size());
  std::map<std::string, size_t> seen;
  for (size_t k = 0; k < images.size(); ++k) {
    py::handle im = images[k];
    const std::string file_name = path_text(im.attr("file_name"));
    PurePath rel = PurePath::parse(file_name);
    // Absolute names and names with a parent reference keep only their last part, so the JSON
    // stays below out_dir: "/data/a/b.png" gives "b.json", while "a/b.png" gives "a/b.json".
    if (rel.absolute() || rel.has_parent_ref()) rel = PurePath::parse(rel.name());
    else {
      const std::string t = rel.str();
      // Goes by the leading text alone, so a folder merely starting with two dots, as in
      // "..x/b.png", is dropped too.
      if (t.rfind("..", 0) == 0 || t.rfind("/", 0) == 0 || t.rfind("\\", 0) == 0) rel = PurePath::parse(rel.name());
    }
    // Must come before parts.back() below, which needs at least one part.
    if (rel.name().empty())
      raise_value_error("write_labelme: image " + repr_text(im.attr("id")) + " has the file name " +
                        repr_text(im.attr("file_name")) + ", which names no file");
    // Replacing the extension can make names collide: "a.png" and "a.jpg" both give "a.json",
    // which the lookup in `seen` refuses.
    rel.parts.back() = with_suffix(rel.parts.back(), ".json");
    Target t;
    const PurePath json_path = out.joined(rel);
    t.json_text = json_path.str();
    t.dir = json_path.parent();
    auto it = seen.find(t.json_text);
    if (it != seen.end())
      raise_value_error("write_labelme: images " + repr_text(py::handle(images[it->second]).attr("id")) + " and " +
                        repr_text(im.attr("id")) + " both map to the LabelMe file " + t.json_text);
    // Stores the image's index so that a later clash can name both images.
    seen.emplace(t.json_text, k);
    t.fs = fs_path(text_object(t.json_text));
    targets.push_back(std::move(t));
  }

  const std::string cwd = has_root ? cwd_text() : std::string();
  static py::handle get = py::str("get").release();
  // Many files are flushed together once all are written, not one by one.
  io::DurableSet durable;
  // With a single image the pointer stays null and nothing is deferred; otherwise write_file gets
  // the set that sync_files flushes after the loop.
  io::DurableSet* defer = images.size() > 1 ? &durable : nullptr;
  py::list written;
  for (size_t k = 0; k < images.size(); ++k) {
    py::handle im = images[k];
    const Target& t = targets[k];
    std::string text;
    json::Writer w(text, "  ");
    w.begin_object();
    w.key_plain("version");
    w.string(version_text);
    w.key_plain("flags");
    w.begin_object();
    w.end_object();
    w.key_plain("shapes");
    w.begin_array();
    py::object group = groups.attr(get)(im.attr("id"));
    // An image without annotations still gets its file, with an empty "shapes" list.
    if (!group.is_none()) {
      for (py::handle a : snapshot(group)) {
        py::object pts = a.attr("points");
        Py_ssize_t n = PyObject_Length(pts.ptr());
        if (n < 0) raise_pending();
        // Counts rows, so empty and one-vertex lines are left out without an error.
        if (n < 2) continue;
        write_shape(w, doc, a, vertex_rows(pts), rounding);
      }
    }
    w.end_array();
    w.key_plain("imagePath");
    // Uses the image's full file name, not the shortened one behind the JSON path, so the link
    // still leads to the image when its folders were dropped.
    w.string(image_path(path_text(im.attr("file_name")), t.dir, has_root ? &root_text : nullptr, cwd));
    w.key_plain("imageData");
    // The pixels are not embedded, so LabelMe loads the image through "imagePath".
    w.null();
    w.key_plain("imageHeight");
    write_json_int(w, to_int(im.attr("height")));
    w.key_plain("imageWidth");
    write_json_int(w, to_int(im.attr("width")));
    w.end_object();
    write_file(t.fs, text, true, defer);
    written.append(path_type(text_object(t.json_text)));
  }
  // Runs before the return, so the caller receives the paths only after the deferred files were
  // flushed.
  if (defer) sync_files(durable);
  return std::move(written);
}

}  // namespace
}  // namespace labelme
}  // namespace kd

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  using namespace kd::labelme;
  m.doc() = "LabelMe writer: one LabelMe JSON file per image of a document, lines as line and linestrip shapes.";
  py::options options;
  options.disable_function_signatures();
  m.attr("json") = py::module_::import("json");
  m.attr("os") = py::module_::import("os");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("DravikDoc") = py::module_::import("kelvor_dravik.data.dravik_json").attr("DravikDoc");
  // Python entry to image_path, following the same rule as write_labelme: the working directory is
  // asked for only when a root is given.
  m.def("_image_path", [](py::object file_name, py::object json_dir, py::object image_root) {
    std::string root;
    const bool has_root = !image_root.is_none();
    if (has_root) root = path_text(image_root);
    const PurePath dir = PurePath::parse(path_text(json_dir));
    return kd::text_object(image_path(path_text(file_name), dir, has_root ? &root : nullptr,
                                      has_root ? cwd_text() : std::string()));
  }, py::arg("file_name"), py::arg("json_dir"), py::arg("image_root"),
     "The \"imagePath\" of an image: relative to json_dir when image_root is given, else the file name with forward slashes.");
  // ndigits=None writes integer coordinates; the default keeps three decimals.
  m.def("write_labelme", &write_labelme, py::arg("doc"), py::arg("out_dir"), py::arg("image_root") = py::none(),
        py::arg("version") = "5.5.0", py::arg("ndigits") = 3,
        "Write one LabelMe JSON file per image of `doc` below `out_dir` (sub-folders of the file names repeated); "
        "return the written paths in document order.");
  py::list all;
  all.append("write_labelme");
  m.attr("__all__") = all;
}
