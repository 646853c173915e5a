// CRS parsing, comparison and reprojection over OSR; affine transforms.
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "geo.h"
#include "osr_util.h"

namespace kd {
namespace geo {

// Both inputs of a point are read before either output is written, so `out` may be the same array
// as `in`. Points are interleaved, x0, y0, x1, y1, and both arrays hold 2 * n doubles.
void Affine::apply(const double* in, double* out, size_t n) const {
  for (size_t i = 0; i < n; ++i) {
    const double x = in[2 * i], y = in[2 * i + 1];
    out[2 * i] = a * x + b * y + c;
    out[2 * i + 1] = d * x + e * y + f;
  }
}

// Returns false and leaves *inv untouched when the matrix has no usable determinant. `inv` must be
// another object, since the fields of this one are read after the first results are stored. For a
// = 2, c = 10, e = -2, f = 20 and b = d = 0, det is -4 and the inverse has a = 0.5, c = -5, e =
// -0.5, f = 10; x = 1 maps to 12 and back to 1.
bool Affine::inverse(Affine* inv) const {
  const double det = a * e - b * d;
  if (det == 0.0 || !std::isfinite(det)) return false;
  inv->a = e / det;
  inv->b = -b / det;
  inv->d = -d / det;
  inv->e = a / det;
  inv->c = -(inv->a * c + inv->b * f);
  inv->f = -(inv->d * c + inv->e * f);
  return true;
}

// Guards the cache below as well as the OSR calls. Functions ending in _locked expect the caller
// to hold it. The mutex is not recursive, so crs_valid, crs_same and the Reprojector constructor
// must not be called while it is held.
std::mutex& osr_lock() {
  static std::mutex m;
  return m;
}

namespace {

// Parsed CRS texts; bounded, cleared when full (texts in use are few).
std::unordered_map<std::string, std::shared_ptr<OGRSpatialReference>>& crs_cache() {
  // Allocated once and never deleted, so no destructor runs at process exit while OSR objects may
  // still be in use.
  static auto* c = new std::unordered_map<std::string, std::shared_ptr<OGRSpatialReference>>();
  return *c;
}
constexpr size_t kCrsCacheMax = 256;

std::string quoted(const std::string& s) {
  // Short form for messages: long WKT is cut.
  std::string t = s.size() > 120 ? s.substr(0, 117) + "..." : s;
  return "'" + t + "'";
}

}  // namespace

std::shared_ptr<OGRSpatialReference> parse_crs_locked(const std::string& text) {
  auto& cache = crs_cache();
  auto it = cache.find(text);
  if (it != cache.end()) return it->second;
  auto srs = std::make_shared<OGRSpatialReference>();
  // A CRS text is a definition, never a file name or a URL to fetch.
  const char* const opts[] = {"ALLOW_NETWORK_ACCESS=NO", "ALLOW_FILE_ACCESS=NO", nullptr};
  OGRErr rc;
  {
    QuietErrors quiet;
    // c_str() ends at the first NUL, so only the part before it would be parsed, yet cached under
    // the whole text. Such input is refused instead.
    rc = text.find('\0') != std::string::npos ? OGRERR_CORRUPT_DATA : srs->SetFromUserInput(text.c_str(), opts);
  }
  if (rc != OGRERR_NONE || srs->IsEmpty()) throw GeoError("invalid CRS " + quoted(text));
  // Fixes the order as x = longitude or easting, y = latitude or northing, even where the
  // definition lists latitude first, as EPSG:4326 does.
  srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  // Clearing drops only the cache's own references; a caller's shared_ptr stays valid. Texts that
  // failed never get here and are parsed again each time.
  if (cache.size() >= kCrsCacheMax) cache.clear();
  cache.emplace(text, srs);
  return srs;
}

std::string crs_name_locked(const OGRSpatialReference& srs) {
  const char* auth = srs.GetAuthorityName(nullptr);
  const char* code = srs.GetAuthorityCode(nullptr);
  if (auth && code && std::string(auth) == "EPSG") {
    std::string name = std::string("EPSG:") + code;
    try {
      auto ref = parse_crs_locked(name);
      const char* const crit[] = {"CRITERION=EQUIVALENT", nullptr};
      // A definition can carry an EPSG code and still differ from it in its parameters. The short
      // name is returned only when both are equivalent; otherwise, or when the code cannot be
      // parsed, the full WKT is used.
      if (ref->IsSame(&srs, crit)) return name;
    } catch (const GeoError&) {
    }
  }
  char* wkt = nullptr;
  const char* const opts[] = {"FORMAT=WKT2_2019", "MULTILINE=NO", nullptr};
  QuietErrors quiet;
  if (srs.exportToWkt(&wkt, opts) != OGRERR_NONE || !wkt) {
    CPLFree(wkt);
    wkt = nullptr;
    if (srs.exportToWkt(&wkt) != OGRERR_NONE || !wkt) {
      CPLFree(wkt);
      return std::string();
    }
  }
  std::string out(wkt);
  CPLFree(wkt);
  return out;
}

std::string crs_units_locked(const OGRSpatialReference& srs) {
  if (srs.IsGeographic()) return "deg";
  const char* name = nullptr;
  const double to_m = srs.GetLinearUnits(&name);
  if (std::fabs(to_m - 1.0) < 1e-12) return "m";
  if (std::fabs(to_m - 0.3048) < 1e-12) return "ft";
  // The US survey foot is about 0.3048006 m, some 6e-7 away from the foot tested above, so the
  // tolerance of 1e-12 keeps the two apart.
  if (std::fabs(to_m - 1200.0 / 3937.0) < 1e-12) return "us-ft";
  return name ? std::string(name) : std::string();
}

bool crs_valid(const std::string& text) {
  std::lock_guard<std::mutex> g(osr_lock());
  try {
    parse_crs_locked(text);
    return true;
  } catch (const GeoError&) {
    return false;
  }
}

// Throws GeoError when either text is invalid, whereas crs_valid turns that exception into false.
bool crs_same(const std::string& a, const std::string& b) {
  if (a == b) {
    std::lock_guard<std::mutex> g(osr_lock());
    parse_crs_locked(a);  // an invalid text is refused even when compared with itself
    return true;
  }
  std::lock_guard<std::mutex> g(osr_lock());
  auto sa = parse_crs_locked(a);
  auto sb = parse_crs_locked(b);
  return sa->IsSame(sb.get());
}

// ------------------------------------------------------------------ Reprojector

struct Reprojector::Impl {
  // `x`, `y` and `ok` are work buffers that apply reuses between calls, so one Reprojector serves
  // one apply at a time.
  std::unique_ptr<OGRCoordinateTransformation> ct;
  std::vector<double> x, y;
  std::vector<int> ok;
};

Reprojector::Reprojector(const std::string& src, const std::string& dst) : impl_(new Impl) {
  std::lock_guard<std::mutex> g(osr_lock());
  auto s = parse_crs_locked(src);
  auto d = parse_crs_locked(dst);
  if (src == dst || s->IsSame(d.get())) {
    // No transformation is created in this case and `ct` stays null, which is why apply tests
    // identity_ before using it.
    identity_ = true;
    return;
  }
  QuietErrors quiet;
  impl_->ct.reset(OGRCreateCoordinateTransformation(s.get(), d.get()));
  if (!impl_->ct) {
    std::string why = QuietErrors::last();
    throw GeoError("cannot reproject from " + quoted(src) + " to " + quoted(dst) + (why.empty() ? "" : ": " + why));
  }
}

// Defined here because the unique pointer to Impl needs the complete type for deletion.
Reprojector::~Reprojector() = default;

void Reprojector::apply(const double* in, double* out, size_t n) {
  if (identity_ || n == 0) {
    if (out != in) std::copy(in, in + 2 * n, out);
    return;
  }
  Impl& m = *impl_;
  m.x.resize(n);
  m.y.resize(n);
  m.ok.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    m.x[i] = in[2 * i];
    m.y[i] = in[2 * i + 1];
  }
  {
    QuietErrors quiet;
    constexpr size_t kChunk = size_t(1) << 30;  // Transform counts in int
    for (size_t s = 0; s < n; s += kChunk) {
      const int k = static_cast<int>(std::min(kChunk, n - s));
      m.ct->Transform(k, m.x.data() + s, m.y.data() + s, nullptr, nullptr, m.ok.data() + s);
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < n; ++i) {
    // A point is judged as a whole: one bad coordinate makes both non-finite. If (NaN, 5) fails,
    // the result is (NaN, inf). The inputs are read again here, and each is used before its slot
    // is overwritten, so `out` may equal `in`.
    const bool good = m.ok[i] && std::isfinite(m.x[i]) && std::isfinite(m.y[i]);
    // A point outside the CRSs' domain comes out non-finite, whatever the
    // input was (NaN stays NaN).
    out[2 * i] = good ? m.x[i] : (std::isnan(in[2 * i]) ? in[2 * i] : inf);
    out[2 * i + 1] = good ? m.y[i] : (std::isnan(in[2 * i + 1]) ? in[2 * i + 1] : inf);
  }
}

}  // namespace geo
}  // namespace kd
