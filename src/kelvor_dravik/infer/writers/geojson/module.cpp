// kelvor_dravik.infer.writers.geojson: annotation documents of georeferenced
// images as one GeoJSON FeatureCollection of LineStrings in world
// coordinates (WGS 84 by default).  The work is done in writer.cpp.
#include <pybind11/pybind11.h>

#include "kd/errors.h"
#include "kd/pyclass.h"
#include "writer.h"

namespace py = pybind11;

namespace kd {
namespace geojson {
namespace {

void define(py::module_& m) {
  py::options options;
  // The docstrings below spell out their own signatures, so pybind11 must not add generated ones.
  options.disable_function_signatures();
  m.doc() =
      "GeoJSON writer: one FeatureCollection of LineString features in world coordinates, reprojected to "
      "WGS 84 (EPSG:4326) unless the images' shared CRS is kept.";

  // Imports, in this order, into the module's namespace.
  bind_imports(m, {{"json", "json"},
                   {"Path", "pathlib", "Path"},
                   {"np", "numpy"},
                   {"DravikAnnotation", "kelvor_dravik.data.dravik_json", "DravikAnnotation"},
                   {"DravikDoc", "kelvor_dravik.data.dravik_json", "DravikDoc"},
                   {"DravikImage", "kelvor_dravik.data.dravik_json", "DravikImage"},
                   {"GeoRef", "kelvor_dravik.data.geo", "GeoRef"},
                   {"crs_equal", "kelvor_dravik.data.geo", "crs_equal"},
                   {"reproject_fn", "kelvor_dravik.data.geo", "reproject_fn"},
                   {"chip_to_parent", "kelvor_dravik.data.tiling", "chip_to_parent"},
                   {"LabelSpace", "kelvor_dravik.labelspace", "LabelSpace"}});
  // Gives writer.cpp the namespace it looks names up in. Lookups happen at call time, so WGS84 may
  // be set afterwards, but each name bound here must match the string the writer asks for.
  bind_namespace(m);

  m.attr("WGS84") = py::str("EPSG:4326");

  // The underscore functions expose C++ helpers. write_geojson calls class_name and
  // parent_frame_points directly, so rebinding these attributes in Python does not change the file
  // it writes.
  m.def("_class_name", &class_name, py::arg("doc"), py::arg("labelspace"), py::arg("cid"),
        "_class_name(doc, labelspace, cid): the label space's name for cid, else the document's category name.");
  m.def("_parent_frame_points", &parent_frame_points, py::arg("a"), py::arg("im"),
        "_parent_frame_points(a, im): the annotation's vertices in the parent image's pixel frame.");
  // The property mapping is stored in the feature itself, not copied, so later changes to it show
  // there. write_geojson does not use this function; it appends its features as text.
  m.def("_feature", &feature, py::arg("coords"), py::arg("props"),
        "_feature(coords, props): one LineString feature from rows of two numbers and a property mapping.");
  // The two switches arrive as plain Python objects and are judged by truth value, so 0 and 1 work
  // like False and True.
  m.def("write_geojson", &write_geojson, py::arg("doc"), py::arg("out"), py::arg("labelspace") = py::none(),
        py::arg("to_wgs84") = true, py::arg("dissolve_chips") = false,
        "write_geojson(doc, out, labelspace=None, to_wgs84=True, dissolve_chips=False) -> Path\n\n"
        "Writes one LineString feature per annotation, in world coordinates of its image's georeference "
        "(reprojected to EPSG:4326 unless to_wgs84 is false, when the shared CRS goes into the \"crs\" member); "
        "with dissolve_chips, chip fragments that repeat one already written in the parent frame are dropped.  "
        "Every check runs before the file is touched; the file is replaced as a whole.");

  // Keeps the helpers and the imported names out of a star import.
  py::list all;
  all.append("write_geojson");
  m.attr("__all__") = all;
}

}  // namespace
}  // namespace geojson
}  // namespace kd

PYBIND11_MODULE(KD_MODULE_NAME, m) { kd::geojson::define(m); }
