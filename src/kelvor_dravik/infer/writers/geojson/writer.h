// The GeoJSON writer's operations (bound in module.cpp).
#pragma once
#include <pybind11/pybind11.h>

namespace kd {
namespace geojson {
namespace py = pybind11;

// The module's namespace, where the writer reads the names it calls
// (GeoRef, crs_equal, reproject_fn, chip_to_parent, WGS84, Path) at each call.
void bind_namespace(py::module_& m);

py::object class_name(py::handle doc, py::handle labelspace, py::handle cid);
py::object parent_frame_points(py::handle a, py::handle im);
py::object feature(py::handle coords, py::handle props);
py::object write_geojson(py::handle doc, py::handle out, py::handle labelspace, py::handle to_wgs84,
                         py::handle dissolve_chips);

}  // namespace geojson
}  // namespace kd
