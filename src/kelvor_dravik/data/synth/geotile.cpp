/*
 * Writes a georeferenced image tile and its line annotations as a GeoTIFF, a shapefile, a
 * projection text and a GeoJSON text. Control starts in write_geo, which turns the Python inputs
 * into plain C++ data and then runs write_tile_files with the GIL released. That function has GDAL
 * write into a scratch folder, then copies the results into the target folder through the atomic
 * writer. One affine transform serves both the raster and the annotation points, which keeps the
 * lines aligned with the pixels. Failures travel as C++ exceptions and become Python errors once
 * the GIL is held again.
 */
#include "geotile.h"
#include "scene.h"

#include <pybind11/numpy.h>

#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>
#include <proj.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/io.h"
#include "kd/json_text.h"
#include "kd/pyclass.h"
#include "kd/pyio.h"
#include "kd/pyobj.h"

namespace kd {
namespace synth {

namespace {

// Driver registration changes process-wide GDAL state, and tiles can be written from several
// threads at once because the GIL is released, hence the once flag.
void register_gdal() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

// Collects GDAL's error messages for the current thread while alive.
class GdalErrors {
 public:
  GdalErrors() {
    CPLErrorReset();
    // The pushed handler replaces the current one, so GDAL's messages are collected here and not
    // printed. Handlers form a per-thread stack, so this object must be destroyed on the thread
    // that made it, in reverse order of creation.
    CPLPushErrorHandlerEx(&GdalErrors::handler, this);
  }
  ~GdalErrors() { CPLPopErrorHandler(); }
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + (msg_.empty() ? std::string() : ": " + msg_));
  }
  bool failed() const { return failed_; }

 private:
  static void CPL_STDCALL handler(CPLErr cls, CPLErrorNum, const char* msg) {
    auto* self = static_cast<GdalErrors*>(CPLGetErrorHandlerUserData());
    // Warnings are ignored. The first failure's text is kept, while later ones merely leave the
    // flag set.
    if (cls >= CE_Failure && self) {
      self->failed_ = true;
      if (self->msg_.empty()) self->msg_ = msg ? msg : "";
    }
  }
  std::string msg_;
  bool failed_ = false;
};

// Closes the dataset when an exception unwinds a writer. The writers declare their GdalErrors
// before the dataset, so the handler is still installed during that close.
struct DatasetCloser {
  void operator()(GDALDataset* d) const { GDALClose(GDALDataset::ToHandle(d)); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// Closes a dataset and reports a failure to flush it.
void close_dataset(DatasetPtr& ds, const GdalErrors& errs, const std::string& what) {
  // Releasing ownership first keeps the deleter from closing the dataset a second time. GDAL may
  // hold data back until the close, so a full disk can show up only here. The check covers any
  // failure recorded since errs was created, not just one from closing.
  GDALDataset* d = ds.release();
  GDALClose(GDALDataset::ToHandle(d));
  if (errs.failed()) errs.fail(what);
}

// A file that is already absent counts as success; any other unlink error is thrown.
void remove_if_present(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw io::IoError(errno, path);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A private temporary folder in `dir` where GDAL writes the tile's files,
// removed with whatever it holds when this goes out of scope.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& dir) {
    // mkdtemp replaces the six X characters in place with a unique suffix and creates the folder
    // with access for its owner only.
    std::string tmpl = dir + "/.tile.tmp.XXXXXX";
    if (!::mkdtemp(&tmpl[0])) throw io::IoError(errno, dir);
    path_ = tmpl;
  }
  ~ScratchDir() {
    if (DIR* d = ::opendir(path_.c_str())) {
      // Names are gathered before anything is deleted, because removing entries during a readdir
      // scan may change what the scan returns. Errors are ignored, since a destructor may run
      // during unwinding.
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
      ::closedir(d);
      for (const std::string& n : names) ::unlink((path_ + "/" + n).c_str());
    }
    ::rmdir(path_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

void write_geotiff(const std::string& path, const unsigned char* rgb, int h, int w, const std::string& crs,
                   const Affine& t) {
  register_gdal();
  GdalErrors errs;
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!drv) errs.fail("GDAL has no GTiff driver");
  OGRSpatialReference srs;
  if (srs.SetFromUserInput(crs.c_str()) != OGRERR_NONE) errs.fail("unknown CRS " + crs);
  DatasetPtr ds(drv->Create(path.c_str(), w, h, 3, GDT_Byte, nullptr));
  if (!ds) errs.fail("cannot create " + path);
  // GDAL wants the origin first in each row of the transform. For example, t = {0.5, 0, 100, 0,
  // -0.5, 200} becomes {100, 0.5, 0, 200, 0, -0.5}, so column 10, row 4 lands at x = 100 + 5 = 105
  // and y = 200 - 2 = 198.
  double gt[6] = {t[2], t[0], t[1], t[5], t[3], t[4]};
  if (ds->SetGeoTransform(gt) != CE_None) errs.fail("cannot set the transform of " + path);
  if (ds->SetSpatialRef(&srs) != CE_None) errs.fail("cannot set the CRS of " + path);
  int bands[3] = {1, 2, 3};
  // The spacings describe interleaved RGB: 3 bytes between pixels, 3 * w between rows, 1 between
  // bands. With w = 256, the green byte of row 2, column 5 is at 2 * 768 + 5 * 3 + 1 = 1552. The
  // cast makes the row spacing 64-bit before multiplying, and a write only reads the buffer, so
  // const_cast changes nothing.
  if (ds->RasterIO(GF_Write, 0, 0, w, h, const_cast<unsigned char*>(rgb), w, h, GDT_Byte, 3, bands, 3,
                   static_cast<GSpacing>(3) * w, 1, nullptr) != CE_None)
    errs.fail("cannot write " + path);
  close_dataset(ds, errs, "cannot write " + path);
}

void write_shapefile(const std::string& shp_path, const std::vector<GeoLine>& lines) {
  register_gdal();
  GdalErrors errs;
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
  if (!drv) errs.fail("GDAL has no ESRI Shapefile driver");
  // The path must end in a four-character extension such as ".shp", which is cut off to name the
  // layer.
  const std::string base = shp_path.substr(0, shp_path.size() - 4);
  DatasetPtr ds(drv->Create(shp_path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  if (!ds) errs.fail("cannot create " + shp_path);
  // The layer gets no CRS, so the driver writes no .prj; write_tile_files supplies that file from
  // crs_wkt. The dataset owns the layer pointer, which is invalid after the close.
  OGRLayer* layer = ds->CreateLayer(io::base_name(base).c_str(), nullptr, wkbLineString, nullptr);
  if (!layer) errs.fail("cannot create the layer of " + shp_path);
  OGRFieldDefn cls("class", OFTString);
  cls.SetWidth(64);
  if (layer->CreateField(&cls) != OGRERR_NONE) errs.fail("cannot create the field class");
  OGRFieldDefn aid("ann_id", OFTInteger64);
  if (layer->CreateField(&aid) != OGRERR_NONE) errs.fail("cannot create the field ann_id");
  for (const GeoLine& l : lines) {
    OGRFeature feat(layer->GetLayerDefn());
    // Field indices follow the order of the CreateField calls above: 0 is class, 1 is ann_id.
    feat.SetField(0, l.name.c_str());
    feat.SetField(1, static_cast<GIntBig>(l.id));
    auto* ls = new OGRLineString();
    const int n = static_cast<int>(l.world.size() / 2);
    ls->setNumPoints(n);
    for (int i = 0; i < n; ++i) ls->setPoint(i, l.world[2 * i], l.world[2 * i + 1]);
    // The feature takes ownership of ls, so it must not be deleted here.
    feat.SetGeometryDirectly(ls);
    if (layer->CreateFeature(&feat) != OGRERR_NONE) errs.fail("cannot write a shape to " + shp_path);
  }
  close_dataset(ds, errs, "cannot write " + shp_path);
}

void write_tile_files(const std::string& dir, const unsigned char* rgb, int h, int w, const std::string& crs,
                      const Affine& t, const std::vector<GeoLine>& lines, const std::string& geojson) {
  io::make_dirs(dir);
  // Resolved before the scratch folder exists, so an unknown CRS fails without touching any
  // existing tile file.
  const std::string wkt = crs_wkt(crs);
  // GDAL writes the raster and the shapefile into a fresh folder beside the
  // tile; each file then replaces its namesake through the atomic writer, so
  // an interruption leaves every file old or new, and a file kept private
  // stays private.
  ScratchDir scratch(dir);
  // Both writers close their datasets before returning, so the files are complete when read back
  // below.
  write_geotiff(scratch.path() + "/tile.tif", rgb, h, w, crs, t);
  write_shapefile(scratch.path() + "/tile.shp", lines);
  io::DurableSet durable;
  for (const char* name : {"tile.tif", "tile.shp", "tile.shx", "tile.dbf", "tile.cpg"}) {
    const std::string made = scratch.path() + "/" + name;
    if (exists(made)) io::write_atomic(dir + "/" + name, io::read_file(made), &durable);
    else if (std::strcmp(name, "tile.cpg") == 0) remove_if_present(dir + "/" + name);  // no stale encoding
  }
  io::write_atomic(dir + "/tile.prj", wkt, &durable);
  io::write_atomic(dir + "/tile.geojson", geojson, &durable);
  durable.sync();
}

std::string crs_wkt(const std::string& crs) {
  // A PROJ context must not be used by two threads at once, so each call makes its own. The PJ
  // guard is declared after the context guard and is therefore destroyed first, while its context
  // still exists.
  PJ_CONTEXT* ctx = proj_context_create();
  if (!ctx) throw std::runtime_error("PROJ: cannot create a context");
  std::unique_ptr<PJ_CONTEXT, void (*)(PJ_CONTEXT*)> ctx_guard(ctx, [](PJ_CONTEXT* c) { proj_context_destroy(c); });
  proj_log_level(ctx, PJ_LOG_NONE);
  PJ* pj = proj_create(ctx, crs.c_str());
  if (!pj) throw std::runtime_error("PROJ: unknown CRS " + crs + ": " + proj_context_errno_string(ctx, proj_context_errno(ctx)));
  std::unique_ptr<PJ, void (*)(PJ*)> pj_guard(pj, [](PJ* p) { proj_destroy(p); });
  const char* opts[] = {"MULTILINE=NO", nullptr};
  const char* wkt = proj_as_wkt(ctx, pj, PJ_WKT2_2019, opts);
  if (!wkt) throw std::runtime_error("PROJ: cannot write " + crs + " as well-known text");
  // The text belongs to the PJ object; building the returned string copies it before the guards
  // free that object.
  return wkt;
}

std::string geojson_text(const std::string& crs_urn, const std::vector<GeoLine>& lines) {
  std::string out;
  json::Writer w(out, " ");
  w.begin_object();
  w.key_plain("type");
  w.string("FeatureCollection");
  w.key_plain("crs");
  w.begin_object();
  w.key_plain("type");
  w.string("name");
  w.key_plain("properties");
  w.begin_object();
  w.key_plain("name");
  w.string(crs_urn);
  w.end_object();
  w.end_object();
  w.key_plain("features");
  w.begin_array();
  for (const GeoLine& l : lines) {
    w.begin_object();
    w.key_plain("type");
    w.string("Feature");
    w.key_plain("properties");
    w.begin_object();
    w.key_plain("class");
    w.string(l.name);
    w.key_plain("ann_id");
    w.int64(l.id);
    w.end_object();
    w.key_plain("geometry");
    w.begin_object();
    w.key_plain("type");
    w.string("LineString");
    w.key_plain("coordinates");
    w.begin_array();
    // Coordinates are flat x, y pairs. Writing the test as i + 1 < size avoids the unsigned wrap
    // that size() - 1 would give for an empty line, which yields an empty coordinates array.
    for (size_t i = 0; i + 1 < l.world.size(); i += 2) {
      w.begin_array();
      w.number(l.world[i]);
      w.number(l.world[i + 1]);
      w.end_array();
    }
    w.end_array();
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace synth
}  // namespace kd

namespace kd {
namespace synth {

namespace {
using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

}  // namespace


// Needs the GIL on entry. The order matters: Python values are read first, the image is checked
// and copied next, and the files are written last.
py::object write_geo(py::handle out_dir, py::handle image, py::handle anns, py::handle doc) {
  static py::handle path_type = import_attr("pathlib", "Path").release();
  py::object crs_obj = module_global("GEO_CRS");
  const std::string crs = utf8(to_str(crs_obj));
  py::tuple coeffs = snapshot(module_global("GEO_TRANSFORM"));
  if (coeffs.size() != 6) raise_value_error("GEO_TRANSFORM must hold six coefficients");
  Affine t;
  py::list transform;
  for (size_t i = 0; i < 6; ++i) {
    t[i] = to_float(coeffs[i]);
    // The returned list keeps the original Python coefficients, while t holds their double
    // conversions.
    transform.append(coeffs[i]);
  }
  std::string urn = crs;
  // "EPSG:32633" becomes "urn:ogc:def:crs:EPSG::32633"; text without that prefix is passed on
  // unchanged.
  if (crs.rfind("EPSG:", 0) == 0) urn = "urn:ogc:def:crs:EPSG::" + crs.substr(5);

  // Everything read from Python first, so the files are written without it;
  // over a snapshot of the annotations, since reading them runs Python code.
  std::vector<GeoLine> lines;
  for (py::handle a : snapshot(anns)) {
    GeoLine l;
    F64 pts(a.attr("points"));
    // An empty array is accepted whatever its shape, so an annotation without points gives an
    // empty line. Otherwise the n x 2 check guarantees an even count in x, y order, since F64
    // forces row-major doubles.
    if (pts.size() && (pts.ndim() != 2 || pts.shape(1) != 2))
      raise_value_error("_write_geo: annotation points must be an n x 2 array");
    const double* p = pts.data();
    l.world.resize(static_cast<size_t>(pts.size()));
    for (py::ssize_t i = 0; i + 1 < pts.size(); i += 2) to_map(t, p[i], p[i + 1], &l.world[i], &l.world[i + 1]);
    l.name = utf8(to_str(doc.attr("category_name")(a.attr("category_id"))));
    l.id = to_int64(to_int(a.attr("id")));
    lines.push_back(std::move(l));
  }

  py::object geo_dir = path_type(out_dir) / py::str("geo");
  const std::string dir = fs_path(geo_dir);
  // The image checked and its pixels copied out last, after the Python calls
  // above (one of them could have resized the caller's array); the writing
  // then reads only the copy.
  if (!py::isinstance<py::array>(image)) raise_type_error("_write_geo: the image must be a NumPy array");
  py::array img = py::reinterpret_borrow<py::array>(image);
  // The dtype is checked here, so the conversion below can only change the memory layout and never
  // casts pixel values.
  if (img.ndim() != 3 || img.shape(2) != 3 || !py::isinstance<py::array_t<uint8_t>>(img))
    raise_value_error("_write_geo: the image must be a rows x columns x 3 uint8 array");
  if (img.shape(0) > INT_MAX || img.shape(1) > INT_MAX) raise_value_error("_write_geo: the image is too large");
  py::array_t<uint8_t, py::array::c_style | py::array::forcecast> rgb(img);
  const int h = static_cast<int>(rgb.shape(0)), w = static_cast<int>(rgb.shape(1));
  // The converted array may still share the caller's memory, which other Python threads can change
  // once the GIL is released, hence this separate copy.
  const std::vector<unsigned char> pixels(rgb.data(), rgb.data() + rgb.size());
  std::string failure;
  std::unique_ptr<io::IoError> io_failure;
  {
    py::gil_scoped_release nogil;
    // No exception may leave this block as a Python error, since raising one needs the GIL.
    // IoError is caught first and copied whole, so that raise_os_error receives the original error
    // and not just its message.
    try {
      write_tile_files(dir, pixels.data(), h, w, crs, t, lines, geojson_text(urn, lines));
    } catch (const io::IoError& e) {
      io_failure = std::make_unique<io::IoError>(e);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (io_failure) raise_os_error(*io_failure);
  if (!failure.empty()) raise(PyExc_OSError, failure);

  py::dict georef;
  georef["transform"] = transform;
  georef["crs"] = crs_obj;
  georef["units"] = py::str("m");
  return std::move(georef);
}

}  // namespace synth
}  // namespace kd
