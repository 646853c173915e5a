// The geo tile of a synthetic set: GeoTIFF, shapefile, .prj and GeoJSON of
// one image and its lines, at a fixed place on the map.
#pragma once
#include <pybind11/pybind11.h>

#include <array>
#include <string>
#include <vector>

namespace kd {
namespace synth {
namespace py = pybind11;

// Plain C++ (no Python types).
using Affine = std::array<double, 6>;  // a, b, c, d, e, f

// map x = a*x + b*y + c, map y = d*x + e*y + f, in this order of operations.
inline void to_map(const Affine& t, double x, double y, double* mx, double* my) {
  *mx = x * t[0] + y * t[1] + t[2];
  *my = x * t[3] + y * t[4] + t[5];
}

struct GeoLine {
  std::string name;  // class name, UTF-8
  long long id;      // annotation id
  std::vector<double> world;  // map x, map y pairs
};

// Writes <dir>/tile.tif (h x w x 3 RGB bytes, row-major) with the CRS and
// transform; throws std::runtime_error with GDAL's message on failure.
void write_geotiff(const std::string& path, const unsigned char* rgb, int h, int w, const std::string& crs,
                   const Affine& t);
// Writes the polyline shapefile <base>.shp/.shx/.dbf (fields "class" C(64),
// "ann_id" N) into a folder that holds none of them.
void write_shapefile(const std::string& shp_path, const std::vector<GeoLine>& lines);
// Writes the whole tile into `dir` (made when missing): tile.tif, the
// shapefile, tile.prj and tile.geojson, each replaced atomically (an existing
// file keeps its mode), all flushed at the end.
void write_tile_files(const std::string& dir, const unsigned char* rgb, int h, int w, const std::string& crs,
                      const Affine& t, const std::vector<GeoLine>& lines, const std::string& geojson);
// PROJ's default well-known text of `crs` (WKT2:2019, one line).
std::string crs_wkt(const std::string& crs);
// The tile's GeoJSON text (indent 1, ASCII).
std::string geojson_text(const std::string& crs_urn, const std::vector<GeoLine>& lines);

py::object write_geo(py::handle out_dir, py::handle image, py::handle anns, py::handle doc);

}  // namespace synth
}  // namespace kd
