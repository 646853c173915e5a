// Raster metadata and windowed reads over GDAL.  A window read decodes only
// the blocks its rectangle touches; the value range a stretch needs comes
// from GDAL's approximate statistics (an overview or a sample of blocks),
// computed once per file version and band and kept in a small cache.
#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <gdal_pam.h>
#include <gdal_priv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <tuple>

#include "geo.h"
#include "osr_util.h"

namespace kd {
namespace geo {

namespace {

const char* numpy_dtype(GDALDataType t) {
  switch (t) {
    case GDT_Byte: return "uint8";
    case GDT_UInt16: return "uint16";
    case GDT_Int16: return "int16";
    case GDT_UInt32: return "uint32";
    case GDT_Int32: return "int32";
    case GDT_UInt64: return "uint64";
    case GDT_Int64: return "int64";
    case GDT_Float32: return "float32";
    case GDT_Float64: return "float64";
    case GDT_CInt16: return "complex_int16";
    case GDT_CInt32: return "complex_int32";
    case GDT_CFloat32: return "complex64";
    case GDT_CFloat64: return "complex128";
    default: return "unknown";
  }
}

void register_drivers() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

// Identity of one version of a file: path, size and modification time.
struct FileStamp {
  std::string path;
  int64_t size = -1, mtime_ns = -1;
  bool operator<(const FileStamp& o) const {
    return std::tie(path, size, mtime_ns) < std::tie(o.path, o.size, o.mtime_ns);
  }
};

FileStamp stamp_of(const std::string& path) {
  FileStamp s;
  s.path = path;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    s.size = static_cast<int64_t>(st.st_size);
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return s;
  }
  VSIStatBufL vs;
  if (VSIStatL(path.c_str(), &vs) == 0) {
    s.size = static_cast<int64_t>(vs.st_size);
    s.mtime_ns = static_cast<int64_t>(vs.st_mtime) * 1000000000LL;
    return s;
  }
  throw GeoError(ENOENT, path);
}

// An open dataset, closed on scope exit.  PAM side files (.aux.xml) are never
// written beside the caller's raster: statistics stay in memory.  Turning
// PAM off while opening is not enough (GDAL sets PAM up again when the
// histogram of the percentile stretch marks it dirty), so the dataset is
// also told never to save it.
struct Dataset {
  GDALDataset* ds = nullptr;
  explicit Dataset(const std::string& path) {
    register_drivers();
    CPLConfigOptionSetter pam("GDAL_PAM_ENABLED", "NO", false);
    QuietErrors quiet;
    ds = static_cast<GDALDataset*>(
        GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, nullptr, nullptr, nullptr));
    if (!ds) {
      std::string why = QuietErrors::last();
      throw GeoError("cannot read raster " + path + (why.empty() ? "" : ": " + why));
    }
    if (auto* pam_ds = dynamic_cast<GDALPamDataset*>(ds)) pam_ds->SetPamFlags(pam_ds->GetPamFlags() | GPF_NOSAVE);
    if (ds->GetRasterCount() < 1) {
      GDALClose(ds);
      ds = nullptr;
      throw GeoError("cannot read raster " + path + ": it has no bands");
    }
  }
  ~Dataset() {
    if (ds) {
      CPLConfigOptionSetter pam("GDAL_PAM_ENABLED", "NO", false);
      QuietErrors quiet;
      GDALClose(ds);
    }
  }
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;
};

// Open datasets, most recently used first.  Keeping a few open lets GDAL's
// block cache serve the rows and tiles that overlapping windows share (a
// striped raster otherwise decodes every strip of a window row once per
// window).  An entry is reopened when its file changed (size or time).
struct OpenRaster {
  FileStamp stamp;
  std::unique_ptr<Dataset> d;
  std::mutex m;  // a GDAL dataset serves one reader at a time
};
std::mutex g_open_mutex;
std::list<std::shared_ptr<OpenRaster>> g_open;
constexpr size_t kOpenMax = 4;

std::shared_ptr<OpenRaster> acquire(const std::string& path) {
  FileStamp fs = stamp_of(path);
  std::lock_guard<std::mutex> g(g_open_mutex);
  for (auto it = g_open.begin(); it != g_open.end(); ++it) {
    if ((*it)->stamp.path != path) continue;
    if (!((*it)->stamp < fs) && !(fs < (*it)->stamp)) {
      auto hit = *it;
      g_open.erase(it);
      g_open.push_front(hit);
      return hit;
    }
    g_open.erase(it);  // the file changed: drop the stale handle
    break;
  }
  auto r = std::make_shared<OpenRaster>();
  r->stamp = fs;
  r->d.reset(new Dataset(path));
  g_open.push_front(r);
  while (g_open.size() > kOpenMax) g_open.pop_back();
  return r;
}

struct Range {
  double lo = 0, hi = 255;
};

std::mutex g_range_mutex;
std::map<std::tuple<FileStamp, int, int>, Range> g_ranges;  // (file, band, stretch)
constexpr size_t kRangeCacheMax = 1024;

bool is_integer_type(GDALDataType t) {
  return t == GDT_Byte || t == GDT_UInt16 || t == GDT_Int16 || t == GDT_UInt32 || t == GDT_Int32 ||
         t == GDT_UInt64 || t == GDT_Int64;
}

// Value range a stretch maps to 0..255, from approximate statistics.
Range compute_range(GDALRasterBand* band, Stretch stretch) {
  Range r;
  CPLConfigOptionSetter pam("GDAL_PAM_ENABLED", "NO", false);
  QuietErrors quiet;
  double mm[2] = {0, 0};
  if (band->ComputeRasterMinMax(TRUE, mm) != CE_None || !std::isfinite(mm[0]) || !std::isfinite(mm[1]))
    return r;  // nothing valid to measure: plain 0..255
  r.lo = mm[0];
  r.hi = mm[1];
  if (stretch == Stretch::Percentile && mm[1] > mm[0]) {
    const GDALDataType t = band->GetRasterDataType();
    int nb;
    double hmin, hmax;
    if (is_integer_type(t) && mm[1] - mm[0] < 65536.0) {
      nb = static_cast<int>(mm[1] - mm[0]) + 1;  // one bucket per value
      hmin = mm[0] - 0.5;
      hmax = mm[1] + 0.5;
    } else {
      nb = 4096;
      hmin = mm[0];
      hmax = mm[1];
    }
    std::vector<GUIntBig> hist(static_cast<size_t>(nb), 0);
    if (band->GetHistogram(hmin, hmax, nb, hist.data(), TRUE, TRUE, GDALDummyProgress, nullptr) == CE_None) {
      GUIntBig total = 0;
      for (GUIntBig v : hist) total += v;
      if (total > 0) {
        const double width = (hmax - hmin) / nb;
        auto at = [&](double p) {
          const double target = p * static_cast<double>(total);
          GUIntBig cum = 0;
          for (int b = 0; b < nb; ++b) {
            cum += hist[static_cast<size_t>(b)];
            if (static_cast<double>(cum) >= target) return hmin + (b + 0.5) * width;
          }
          return hmax;
        };
        r.lo = at(0.02);
        r.hi = at(0.98);
      }
    }
  }
  if (!(r.hi > r.lo)) r.hi = r.lo + 1.0;
  return r;
}

Range range_of(const FileStamp& fs, GDALRasterBand* band, int band_no, Stretch stretch) {
  auto key = std::make_tuple(fs, band_no, static_cast<int>(stretch));
  {
    std::lock_guard<std::mutex> g(g_range_mutex);
    auto it = g_ranges.find(key);
    if (it != g_ranges.end()) return it->second;
  }
  Range r = compute_range(band, stretch);
  std::lock_guard<std::mutex> g(g_range_mutex);
  if (g_ranges.size() >= kRangeCacheMax) g_ranges.clear();
  g_ranges[key] = r;
  return r;
}


}  // namespace

bool parse_stretch(const std::string& name, Stretch* out) {
  if (name == "percentile") *out = Stretch::Percentile;
  else if (name == "minmax") *out = Stretch::MinMax;
  else if (name == "none") *out = Stretch::None;
  else return false;
  return true;
}

void close_cached() {
  std::list<std::shared_ptr<OpenRaster>> drop;
  {
    std::lock_guard<std::mutex> g(g_open_mutex);
    drop.swap(g_open);
  }
  std::lock_guard<std::mutex> g(g_range_mutex);
  g_ranges.clear();
}

RasterInfo read_info(const std::string& path) {
  auto r = acquire(path);
  std::lock_guard<std::mutex> lock(r->m);
  Dataset& d = *r->d;
  RasterInfo info;
  info.width = d.ds->GetRasterXSize();
  info.height = d.ds->GetRasterYSize();
  info.bands = d.ds->GetRasterCount();
  info.dtype = numpy_dtype(d.ds->GetRasterBand(1)->GetRasterDataType());
  double gt[6];
  {
    QuietErrors quiet;
    if (d.ds->GetGeoTransform(gt) == CE_None) {
      info.has_transform = true;
      info.transform = Affine::from_gdal(gt);
    }
  }
  const OGRSpatialReference* srs = d.ds->GetSpatialRef();
  if (srs && !srs->IsEmpty()) {
    std::lock_guard<std::mutex> g(osr_lock());
    OGRSpatialReference copy(*srs);
    info.crs = crs_name_locked(copy);
    info.units = crs_units_locked(copy);
    info.has_crs = !info.crs.empty();
  }
  return info;
}

void read_window(const std::string& path, int64_t x0, int64_t y0, int64_t w, int64_t h,
                 const std::vector<int>& bands, Stretch stretch, uint8_t pad, uint8_t* out) {
  auto r = acquire(path);
  std::lock_guard<std::mutex> lock(r->m);
  const FileStamp& fs = r->stamp;
  Dataset& d = *r->d;
  const int64_t W = d.ds->GetRasterXSize(), H = d.ds->GetRasterYSize();
  const int nbands = d.ds->GetRasterCount();
  if (bands.empty()) throw GeoError("bands must not be empty");
  for (int b : bands)
    if (b < 1 || b > nbands)
      throw GeoError("band " + std::to_string(b) + " out of range (raster has " + std::to_string(nbands) +
                     " band" + (nbands == 1 ? "" : "s") + ")");
  if (w == 0 || h == 0) return;

  int chan[3];
  for (int k = 0; k < 3; ++k) chan[k] = bands[std::min<size_t>(static_cast<size_t>(k), bands.size() - 1)];

  const int64_t ix0 = std::max<int64_t>(x0, 0), iy0 = std::max<int64_t>(y0, 0);
  const int64_t ix1 = std::min<int64_t>(x0 + w, W), iy1 = std::min<int64_t>(y0 + h, H);
  const size_t total = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
  if (ix1 <= ix0 || iy1 <= iy0) {
    std::memset(out, pad, total);
    return;
  }
  const bool inside = ix0 == x0 && iy0 == y0 && ix1 == x0 + w && iy1 == y0 + h;
  if (!inside) std::memset(out, pad, total);
  const int iw = static_cast<int>(ix1 - ix0), ih = static_cast<int>(iy1 - iy0);
  uint8_t* dst = out + (static_cast<size_t>(iy0 - y0) * static_cast<size_t>(w) + static_cast<size_t>(ix0 - x0)) * 3;
  const GSpacing line = static_cast<GSpacing>(w) * 3;

  // Per channel: read the bytes as they are, or map values through a range.
  bool direct = true;
  Range ranges[3];
  bool scaled[3] = {false, false, false};
  for (int k = 0; k < 3; ++k) {
    GDALRasterBand* band = d.ds->GetRasterBand(chan[k]);
    const bool byte = band->GetRasterDataType() == GDT_Byte;
    // 8-bit bands are display values already: only "minmax" rescales them.
    scaled[k] = stretch == Stretch::MinMax || (stretch == Stretch::Percentile && !byte);
    if (scaled[k]) ranges[k] = range_of(fs, band, chan[k], stretch);
    if (scaled[k] || !byte) direct = false;
  }

  QuietErrors quiet;
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  if (direct) {
    if (d.ds->RasterIO(GF_Read, static_cast<int>(ix0), static_cast<int>(iy0), iw, ih, dst, iw, ih, GDT_Byte, 3, chan,
                       3, line, 1, &extra) != CE_None)
      throw GeoError("cannot read raster " + path + ": " + QuietErrors::last());
    return;
  }
  // 16-bit bands: native values through a lookup table per channel.
  const GDALDataType t0 = d.ds->GetRasterBand(chan[0])->GetRasterDataType();
  bool same_type = true;
  for (int k = 1; k < 3; ++k) same_type = same_type && d.ds->GetRasterBand(chan[k])->GetRasterDataType() == t0;
  auto mapper = [&](int k) {
    // value -> byte: the stretch's range to 0..255 rounded, or clip and truncate
    const double sc = scaled[k] ? 255.0 / (ranges[k].hi - ranges[k].lo) : 1.0;
    const double off = scaled[k] ? -ranges[k].lo * sc + 0.5 : 0.0;
    return [sc, off](double v) -> uint8_t {
      const double y = v * sc + off;
      if (!(y > 0.0)) return 0;  // NaN too
      if (y >= 255.0) return 255;
      return static_cast<uint8_t>(y);
    };
  };
  const size_t npix = static_cast<size_t>(iw) * static_cast<size_t>(ih);
  if (same_type && (t0 == GDT_UInt16 || t0 == GDT_Int16 || t0 == GDT_Byte)) {
    std::vector<uint8_t> lut(3 * 65536);
    for (int k = 0; k < 3; ++k) {
      auto f = mapper(k);
      for (int v = 0; v < 65536; ++v) {
        const double val = t0 == GDT_Int16 ? static_cast<double>(static_cast<int16_t>(v)) : static_cast<double>(v);
        lut[static_cast<size_t>(k) * 65536 + static_cast<size_t>(v)] = f(val);
      }
    }
    std::vector<uint16_t> buf(npix * 3);
    if (d.ds->RasterIO(GF_Read, static_cast<int>(ix0), static_cast<int>(iy0), iw, ih, buf.data(), iw, ih,
                       t0 == GDT_Byte ? GDT_UInt16 : t0, 3, chan, 3 * sizeof(uint16_t),
                       static_cast<GSpacing>(iw) * 3 * sizeof(uint16_t), sizeof(uint16_t), &extra) != CE_None)
      throw GeoError("cannot read raster " + path + ": " + QuietErrors::last());
    const uint8_t* l0 = lut.data();
    const uint8_t* l1 = l0 + 65536;
    const uint8_t* l2 = l1 + 65536;
    for (int j = 0; j < ih; ++j) {
      const uint16_t* src = buf.data() + static_cast<size_t>(j) * static_cast<size_t>(iw) * 3;
      uint8_t* row = dst + static_cast<size_t>(j) * static_cast<size_t>(line);
      for (int i = 0; i < iw; ++i) {
        row[3 * i] = l0[src[3 * i]];
        row[3 * i + 1] = l1[src[3 * i + 1]];
        row[3 * i + 2] = l2[src[3 * i + 2]];
      }
    }
    return;
  }
  // Any other type: 64-bit reals.
  std::vector<double> buf(npix * 3);
  if (d.ds->RasterIO(GF_Read, static_cast<int>(ix0), static_cast<int>(iy0), iw, ih, buf.data(), iw, ih, GDT_Float64,
                     3, chan, 3 * sizeof(double), static_cast<GSpacing>(iw) * 3 * sizeof(double), sizeof(double),
                     &extra) != CE_None)
    throw GeoError("cannot read raster " + path + ": " + QuietErrors::last());
  auto f0 = mapper(0), f1 = mapper(1), f2 = mapper(2);
  for (int j = 0; j < ih; ++j) {
    const double* src = buf.data() + static_cast<size_t>(j) * static_cast<size_t>(iw) * 3;
    uint8_t* row = dst + static_cast<size_t>(j) * static_cast<size_t>(line);
    for (int i = 0; i < iw; ++i) {
      row[3 * i] = f0(src[3 * i]);
      row[3 * i + 1] = f1(src[3 * i + 1]);
      row[3 * i + 2] = f2(src[3 * i + 2]);
    }
  }
}

}  // namespace geo
}  // namespace kd
