// kelvor_dravik.infer.writers.cvat_xml: an annotation document as a CVAT for
// images 1.1 annotation file (XML), every line a polyline shape.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <vector>

#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyclass.h"
#include "kd/pyio.h"
#include "kd/pyobj.h"
#include "xml_text.h"

namespace py = pybind11;

namespace kd {
namespace cvat {
namespace {

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

// str() of any Python value as UTF-8. Both __str__ and the attribute reads around it can run
// Python code, so take no raw pointers into Python data across a call.
std::string text(py::handle v) { return utf8(to_str(v)); }

// Only `value` is escaped; `indent` and `tag` go out as they are and must already be valid XML.
void element(std::string& out, const char* indent, const char* tag, const std::string& value) {
  out += indent;
  out += '<';
  out += tag;
  out += '>';
  append_escaped(out, value);
  out += "</";
  out += tag;
  out += ">\n";
}

// One label: name and colour.
struct Label {
  std::string name, colour;
};

// A label space, when given, replaces the document's categories entirely, even if its class list
// is empty.
std::vector<Label> labels_of(py::handle doc, py::handle labelspace) {
  std::vector<Label> out;
  if (!labelspace.is_none()) {
    for (py::handle spec : snapshot(labelspace.attr("classes"))) {
      py::tuple c = snapshot(spec.attr("color"));
      // Checked before c[0] to c[2] are read; a colour of (255, 128, 0) then becomes "#ff8000".
      if (c.size() != 3) raise_value_error("write_cvat_xml: a class colour must have three components");
      out.push_back({text(spec.attr("name")), hex_colour(static_cast<int>(to_int64(c[0])), static_cast<int>(to_int64(c[1])),
                                                          static_cast<int>(to_int64(c[2])))});
    }
    return out;
  }
  // Categories are read for their name alone, so each gets white.
  for (py::handle cat : snapshot(doc.attr("categories")))
    out.push_back({text(getitem(cat, py::str("name"))), "#ffffff"});
  return out;
}

// Builds the whole text in memory and writes it last, so an error raised by an attribute read or a
// vertex check leaves the target untouched.
py::object write_cvat_xml(py::object doc, py::object path, py::object labelspace, py::object source) {
  // The released reference is kept for the life of the process, so no destructor touches Python
  // during shutdown.
  static py::handle path_type = import_attr("pathlib", "Path").release();
  const std::string src = text(source);
  // Snapshots of the document's lists: attribute reads and conversions below
  // run Python code, which may change the lists themselves.
  py::tuple images = snapshot(doc.attr("images"));
  py::object groups = doc.attr("anns_by_image")();
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<annotations>\n  <version>1.1</version>\n  <meta>\n    <task>\n";
  element(out, "      ", "id", "0");
  py::object info = doc.attr("info");
  std::string name = "kelvor_dravik";
  // `info` may be any object; only a dict with a non-empty str under "source" replaces the default
  // name. The pointer is borrowed, so it is converted at once.
  if (PyDict_Check(info.ptr())) {
    PyObject* s = PyDict_GetItemString(info.ptr(), "source");
    if (s && PyUnicode_Check(s) && PyUnicode_GetLength(s) > 0) name = utf8(s);
  }
  element(out, "      ", "name", name);
  // Counts the same snapshot the image loop walks, so the size matches the <image> elements
  // written.
  element(out, "      ", "size", std::to_string(images.size()));
  element(out, "      ", "mode", "annotation");
  element(out, "      ", "overlap", "0");
  out += "      <labels>\n";
  for (const Label& l : labels_of(doc, labelspace)) {
    out += "        <label>\n";
    element(out, "          ", "name", l.name);
    element(out, "          ", "color", l.colour);
    element(out, "          ", "type", "polyline");
    out += "          <attributes>\n          </attributes>\n        </label>\n";
  }
  out += "      </labels>\n    </task>\n  </meta>\n";
  static py::handle get = py::str("get").release();
  for (py::handle im : images) {
    out += "  <image id=\"";
    append_escaped(out, text(to_int(im.attr("id"))));
    out += "\" name=\"";
    append_escaped(out, text(im.attr("file_name")));
    out += "\" width=\"" + text(to_int(im.attr("width"))) + "\" height=\"" + text(to_int(im.attr("height"))) + "\">\n";
    // An image without annotations gives None here and still gets its empty <image> element.
    py::object group = groups.attr(get)(im.attr("id"));
    if (!group.is_none()) {
      for (py::handle a : snapshot(group)) {
        // Conversion to C-ordered doubles lets the loop below walk x, y pairs as one flat run,
        // whatever type or layout the caller used.
        F64 pts(a.attr("points"));
        // size() counts numbers, not vertices: one vertex is 2 and is skipped, two are 4. ndim is
        // tested before shape(1), which throws on a one-dimensional array.
        if (pts.size() < 4 || pts.ndim() != 2 || pts.shape(1) != 2) continue;
        // The vertices' text first: the calls below run Python code, which
        // could resize the caller's array under a pointer into it.
        std::string points;
        const double* p = pts.data();
        // Steps by pairs: (1, 2) and (3.456, 4) become "1.00,2.00;3.46,4.00".
        for (py::ssize_t i = 0; i < pts.size(); i += 2) {
          if (!std::isfinite(p[i]) || !std::isfinite(p[i + 1]))
            raise_value_error("write_cvat_xml: annotation " + repr_text(a.attr("id")) + " has a non-finite vertex");
          if (i) points += ';';
          append_point(points, p[i], p[i + 1]);
        }
        out += "    <polyline label=\"";
        append_escaped(out, text(doc.attr("category_name")(a.attr("category_id"))));
        out += "\" source=\"";
        append_escaped(out, src);
        out += "\" occluded=\"";
        out += truth(a.attr("occluded")) ? "1" : "0";
        out += "\" points=\"";
        // Needs no escaping, being just numbers, commas and semicolons.
        out += points;
        out += "\" z_order=\"0\">\n    </polyline>\n";
      }
    }
    out += "  </image>\n";
  }
  out += "</annotations>\n";
  write_file(path, out, true);
  // A str argument comes back as a pathlib.Path too.
  return path_type(path);
}

}  // namespace
}  // namespace cvat
}  // namespace kd

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() = "CVAT writer: a document as CVAT for images 1.1 annotation XML, one polyline per line.";
  py::options options;
  options.disable_function_signatures();
  m.def("write_cvat_xml", &kd::cvat::write_cvat_xml, py::arg("doc"), py::arg("path"), py::arg("labelspace") = py::none(),
        py::arg("source") = "manual",
        "Write `doc` as CVAT for images 1.1 XML at `path` (labels from the label space when given); return the path.");
  m.attr("__all__") = py::make_tuple("write_cvat_xml");
}
