// Internal: shared OSR helpers of crs.cpp and raster.cpp.
#pragma once
#include <cpl_error.h>
#include <ogr_spatialref.h>

#include <memory>
#include <mutex>
#include <string>

namespace kd {
namespace geo {

// Keeps GDAL's messages off stderr for a scope and remembers the last one.
class QuietErrors {
 public:
  QuietErrors() {
    CPLErrorReset();
    CPLPushErrorHandler(CPLQuietErrorHandler);
  }
  ~QuietErrors() { CPLPopErrorHandler(); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;
  static std::string last() {
    const char* m = CPLGetLastErrorMsg();
    return m ? std::string(m) : std::string();
  }
};

// Every use of a cached OGRSpatialReference happens under this lock (OSR
// objects refresh internal state even in const methods).
std::mutex& osr_lock();

// The parsed CRS of `text` with the traditional GIS axis order, from a
// process-wide cache; throws GeoError("invalid CRS ...") when it does not
// parse.  Call with osr_lock() held.
std::shared_ptr<OGRSpatialReference> parse_crs_locked(const std::string& text);

// Canonical text of a CRS: "EPSG:n" when the CRS is the EPSG definition
// itself, otherwise its one-line WKT2.  Call with osr_lock() held.
std::string crs_name_locked(const OGRSpatialReference& srs);
// Short unit name of a CRS: "deg" for geographic CRSs, "m", "ft", "us-ft" or
// the unit's own name for projected ones.
std::string crs_units_locked(const OGRSpatialReference& srs);

}  // namespace geo
}  // namespace kd
