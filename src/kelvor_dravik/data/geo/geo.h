// Georeferencing kernels over GDAL/OSR, free of Python types: affine pixel to
// world transforms, CRS texts (parsing, comparison, canonical names),
// reprojection in the traditional GIS axis order (x = easting/longitude
// first), raster metadata and windowed raster reads brought to 8-bit RGB.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kd {
namespace geo {

// Failure of a georeferencing call.  `err` is an errno value for failures the
// interpreter reports as OSError (a missing raster file), 0 for value errors.
struct GeoError : std::runtime_error {
  int err = 0;
  std::string filename;
  explicit GeoError(const std::string& msg) : std::runtime_error(msg) {}
  GeoError(int e, std::string file) : std::runtime_error(file), err(e), filename(std::move(file)) {}
};

// Six coefficients (a, b, c, d, e, f): world x = a*px + b*py + c,
// world y = d*px + e*py + f, pixel origin at the top-left corner of the
// top-left pixel.  GDAL's geotransform order is (c, a, b, f, d, e).
struct Affine {
  double a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;
  static Affine from_gdal(const double gt[6]) { return {gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]}; }
  void to_gdal(double gt[6]) const {
    gt[0] = c; gt[1] = a; gt[2] = b; gt[3] = f; gt[4] = d; gt[5] = e;
  }
  // Interleaved (x, y) rows, n of them; `out` may equal `in`.
  void apply(const double* in, double* out, size_t n) const;
  // The inverse transform; false when the matrix is singular.
  bool inverse(Affine* inv) const;
};

// ------------------------------------------------------------------ CRS

// True when `text` parses as a CRS (EPSG:n, WKT, PROJ strings, OGC URNs);
// never reads files or the network.
bool crs_valid(const std::string& text);
// Whether two CRS texts name the same CRS; equal texts are equal without
// parsing.  Throws GeoError for a text that does not parse.
bool crs_same(const std::string& a, const std::string& b);

// Converts interleaved (x, y) rows from one CRS to another.  Points that
// cannot be converted come out as infinities.  Not shared between threads
// without the caller's lock (the binding keeps one lock per reprojector).
class Reprojector {
 public:
  Reprojector(const std::string& src, const std::string& dst);  // throws GeoError
  ~Reprojector();
  Reprojector(const Reprojector&) = delete;
  Reprojector& operator=(const Reprojector&) = delete;
  bool identity() const { return identity_; }
  void apply(const double* in, double* out, size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool identity_ = false;
};

// ------------------------------------------------------------------ rasters

struct RasterInfo {
  int width = 0, height = 0, bands = 0;
  std::string dtype;        // NumPy name of band 1's data type ("uint8", "uint16", ...)
  bool has_transform = false;
  Affine transform;
  bool has_crs = false;
  std::string crs;          // "EPSG:n" when the CRS is exactly an EPSG one, else one-line WKT2
  std::string units;        // "m", "deg", "ft", "us-ft" or the unit's own name; empty without CRS
};

// Throws GeoError: (ENOENT, path) for a missing file, a value error for a
// file that GDAL cannot open as a raster.
RasterInfo read_info(const std::string& path);

enum class Stretch { Percentile, MinMax, None };
// Parses a stretch name; false for an unknown one.
bool parse_stretch(const std::string& name, Stretch* out);

// Reads the window (x0, y0, w, h) of the raster into `out` (h*w*3 bytes, RGB
// interleaved): the selected bands (1-based; one band fills all three
// channels, two fill R and G with the second repeated in B, the first three
// of more are used), brought to 8 bits by `stretch`; positions outside the
// raster hold `pad`.  Only the window's rectangle is decoded.
void read_window(const std::string& path, int64_t x0, int64_t y0, int64_t w, int64_t h,
                 const std::vector<int>& bands, Stretch stretch, uint8_t pad, uint8_t* out);

// Closes the raster handles kept open between calls and forgets the cached
// value ranges.
void close_cached();

}  // namespace geo
}  // namespace kd
