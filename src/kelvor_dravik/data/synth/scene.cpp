/*
 * Renders one synthetic image and its ground truth from a seed and an index. render_scene sets up
 * the random generator, paints the background, then tries lines until enough are placed: each is
 * shaped, cut to the frame by fragments and, if accepted, drawn into the image and recorded. The
 * float kernels build the background in one plane and turn it into bytes at the end. Module
 * functions come through module_global and the drawing scale through draw_config, both of which
 * must be set up before a scene is rendered. The random draws must keep their order, or the same
 * seed gives other images.
 */
#include "scene.h"

#include <pybind11/numpy.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyclass.h"
#include "kd/pyglue.h"
#include "kd/pyobj.h"
#include "shapes.h"

namespace kd {
namespace synth {

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

namespace {
constexpr double kGrey = 128.0;
// Floor under a class's own minimum length, in pixels.
constexpr double kLeastFragment = 8.0;
// Greatest distance at which a fragment's end still counts as the line's own end.
constexpr double kOwnEnd = 1e-6;
// Tolerance handed to touches_border; a clipped end need not lie exactly on the frame.
constexpr double kBorderEps = 1e-5;
constexpr int64_t kJitterLow = -24, kJitterHigh = 25;


// Turns an inclusive upper option into the exclusive bound that NumPy's integers expects. It adds
// as Python objects, so it cannot overflow.
py::object plus_one(py::handle v) {
  static py::handle one = py::int_(1).release();
  return steal(PyNumber_Add(v.ptr(), one.ptr()));
}

Py_ssize_t length(py::handle o) {
  Py_ssize_t n = PyObject_Length(o.ptr());
  if (n < 0) raise_pending();
  return n;
}
}  // namespace

ModuleNamespace module_global;

DrawConfig& draw_config() {
  // A single instance for the process: the module setup fills it at import and draw reads it.
  static DrawConfig c;
  return c;
}

// Fetches the geometry functions together. render_scene does this once per scene, so one scene
// works with the same functions throughout.
Geometry Geometry::lookup() {
  Geometry g;
  g.dedupe = module_global("dedupe");
  g.clip_to_box = module_global("clip_to_box");
  g.arc_length = module_global("arc_length");
  g.touches_border = module_global("touches_border");
  g.simplify = module_global("simplify");
  return g;
}

// ------------------------------------------------------------ kernels

void blob_argument(float* arg, int64_t size, float cx, float cy, float denom) {
  // (x - cx)^2 is the same for every row: computed once, then each row is
  // one vectorised pass (the same float32 operations in the same order).
  std::vector<float> dx2(static_cast<size_t>(size));
  for (int64_t x = 0; x < size; ++x) {
    const float dx = static_cast<float>(static_cast<int32_t>(x)) - cx;
    dx2[static_cast<size_t>(x)] = dx * dx;
  }
  const float* d = dx2.data();
  // Row y starts at arg + y * size, so arg must hold size * size floats. With centre (0, 0) and
  // denom 50, pixel x = 3, y = 4 gets -(9 + 16) / 50 = -0.5, the exponent of the blob's weight
  // there.
  for (int64_t y = 0; y < size; ++y) {
    const float dy = static_cast<float>(y) - cy;
    const float dy2 = dy * dy;
    float* row = arg + y * size;
    for (int64_t x = 0; x < size; ++x) row[x] = -(d[x] + dy2) / denom;
  }
}

// A negative amp darkens. The sum is not clipped here, so overlapping blobs may pass 0 or 255 for
// a while; the conversion to bytes clips the final value.
void add_blob(float* plane, const float* e, size_t pixels, float amp) {
  for (size_t p = 0; p < pixels; ++p) plane[p] += amp * e[p];
}

namespace {
// clip to [0, 255] without the fractional part; NaN gives 0 (what NumPy's
// conversion gives here) instead of an undefined conversion.
inline uint8_t to_u8(float v) {
  // The comparison is false for NaN, which selects 0. Written as v < 0 ? 0 : v it would let NaN
  // through to the cast.
  v = v > 0.0f ? v : 0.0f;
  v = v < 255.0f ? v : 255.0f;
  return static_cast<uint8_t>(static_cast<int32_t>(v));
}
}  // namespace

// `first` counts single channel values, and noise[0] belongs to out[first]. A leading and a
// trailing loop handle pixels that the range cuts. With first = 4 and n = 7, values 4 and 5 finish
// pixel 1, values 6 to 8 are pixel 2 as a whole, and 9 and 10 begin pixel 3.
void add_noise_to_u8(const float* plane, const float* noise, uint8_t* out, size_t first, size_t n) {
  size_t i = 0;
  for (; i < n && (first + i) % 3; ++i) out[first + i] = to_u8(plane[(first + i) / 3] + noise[i]);
  // whole pixels: one plane value for three channels
  const float* pl = plane + (first + i) / 3;
  uint8_t* o = out + first + i;
  const size_t whole = (n - i) / 3;
  for (size_t p = 0; p < whole; ++p) {
    const float v = pl[p];
    o[3 * p] = to_u8(v + noise[i + 3 * p]);
    o[3 * p + 1] = to_u8(v + noise[i + 3 * p + 1]);
    o[3 * p + 2] = to_u8(v + noise[i + 3 * p + 2]);
  }
  for (i += 3 * whole; i < n; ++i) out[first + i] = to_u8(plane[(first + i) / 3] + noise[i]);
}

// Without noise the three channels are equal, so the image is pure grey.
void canvas_to_u8(const float* plane, const float* noise, uint8_t* out, size_t pixels) {
  if (!noise) {
    for (size_t p = 0; p < pixels; ++p) out[3 * p] = out[3 * p + 1] = out[3 * p + 2] = to_u8(plane[p]);
    return;
  }
  for (size_t p = 0; p < pixels; ++p)
    for (int c = 0; c < 3; ++c) out[3 * p + c] = to_u8(plane[p] + noise[3 * p + c]);
}

// ------------------------------------------------------------ pieces

int64_t canvas_side(py::handle size) {
  // Narrowed to 64 bits first, then bounded. At the upper limit, 46340 * 46340 = 2147395600 still
  // fits a 32-bit int; 46341 squared would not.
  const int64_t s = to_int64(to_int(size));
  if (s < 0) raise_value_error("negative dimensions are not allowed");
  // Three channels of float32 while the background is built, and OpenCV's
  // int image sides.
  if (s > 46340) raise_value_error("size " + std::to_string(s) + " is too large for a synthetic image");
  return s;
}

py::object background(Draws& rng, int64_t size, py::handle opts) {
  const size_t pixels = static_cast<size_t>(size) * static_cast<size_t>(size);
  // One plane is enough, because the channels stay equal until noise is added.
  std::vector<float> plane(pixels, static_cast<float>(kGrey));
  py::array_t<uint8_t> img({static_cast<py::ssize_t>(size), static_cast<py::ssize_t>(size), static_cast<py::ssize_t>(3)});
  uint8_t* out = img.mutable_data();
  static py::handle noisy = py::str("noisy").release();
  bool noise_added = false;
  // Any other background value draws nothing from rng and leaves the plain grey.
  if (rich_compare(opts.attr("background"), noisy, Py_EQ)) {
    static py::handle np_exp = import_attr("numpy", "exp").release();
    py::array_t<float> arg({static_cast<py::ssize_t>(size), static_cast<py::ssize_t>(size)});
    // Fixed draw order: blob count, then centre, radius and amplitude for each blob, then the
    // noise.
    const int64_t k = rng.integers(2, 6);
    for (int64_t b = 0; b < k; ++b) {
      double c[2];
      rng.uniform(0.0, static_cast<double>(size), c, 2);
      // Radius as a share of the side: for size 256 it lies between 25.6 and 89.6 pixels.
      const double r = rng.uniform(0.1, 0.35) * static_cast<double>(size);
      const double amp = rng.uniform(-40.0, 40.0);
      blob_argument(arg.mutable_data(), size, static_cast<float>(c[0]), static_cast<float>(c[1]),
                    static_cast<float>(2.0 * r * r));
      // NumPy's own float32 exp (vectorised; its last bits differ from libm's).
      py::dict kw;
      // exp writes over its own argument, so no second array is needed; the next blob fills arg
      // afresh.
      kw["out"] = arg;
      np_exp(arg, **kw);
      add_blob(plane.data(), arg.data(), pixels, static_cast<float>(amp));
    }
    py::object noise = opts.attr("noise");
    static py::handle zero = py::int_(0).release();
    if (rich_compare(noise, zero, Py_GT)) {
      // The option is a fraction of full scale: 0.08 becomes 20.4 grey levels.
      const double scale = to_float(noise) * 255.0;
      const size_t n = pixels * 3;
      if (rng.native()) {
        // The noise array in stream order, a few thousand values at a time.
        constexpr size_t kChunk = 3 * 1365;
        // The chunk length is a multiple of three, so each chunk starts on a whole pixel and the
        // small stack buffer replaces an array of the full image size.
        float chunk[kChunk];
        for (size_t at = 0; at < n; at += kChunk) {
          const size_t m = std::min(kChunk, n - at);
          rng.normal_f32(scale, chunk, m);
          add_noise_to_u8(plane.data(), chunk, out, at, m);
        }
      } else {
        std::vector<float> values(n);
        rng.normal_f32(scale, values.data(), n);
        add_noise_to_u8(plane.data(), values.data(), out, 0, n);
      }
      noise_added = true;
    }
  }
  // The new array's memory is not initialised, so the bytes must still be written when no noise
  // pass has filled them.
  if (!noise_added) canvas_to_u8(plane.data(), nullptr, out, pixels);
  return std::move(img);
}

void draw(py::handle img_obj, py::handle pts_obj, py::handle color, py::handle thickness) {
  if (!py::isinstance<py::array>(img_obj)) raise_type_error("_draw: the image must be a NumPy array");
  py::array img = py::reinterpret_borrow<py::array>(img_obj);
  const auto check_image = [&img] {
    if (img.ndim() != 3 || img.shape(2) != 3 || !py::isinstance<py::array_t<uint8_t>>(img) ||
        !(img.flags() & py::array::c_style) || !img.writeable())
      raise_value_error("_draw: the image must be a writeable, C-contiguous rows x columns x 3 uint8 array");
    if (img.shape(0) > INT_MAX || img.shape(1) > INT_MAX) raise_value_error("_draw: the image is too large");
  };
  check_image();
  F64 pts(py::reinterpret_borrow<py::object>(pts_obj));
  const size_t n = static_cast<size_t>(pts.size() / 2);
  if (pts.ndim() != 2 || pts.shape(1) != 2) raise_value_error("_draw: points must be an n x 2 array");
  // Reached by an array of shape (0, 2). A plain empty list has one dimension and was refused
  // above.
  if (n == 0) return;  // nothing to draw
  const DrawConfig& cfg = draw_config();
  std::vector<cv::Point> fixed(n);
  const double* p = pts.data();
  for (size_t i = 0; i < 2 * n; ++i) {
    // Points put a pixel's centre at .5 while OpenCV puts it at the whole number, hence the half
    // taken off. With fp = 16, 10.5 becomes 160, exactly pixel 10.
    const double v = std::nearbyint((p[i] - 0.5) * cfg.fp);
    // Phrased as a negated range test so that NaN is refused too, before the cast to int.
    if (!(v >= INT_MIN && v <= INT_MAX)) raise_value_error("_draw: a vertex lies outside the drawable range");
    (i % 2 ? fixed[i / 2].y : fixed[i / 2].x) = static_cast<int>(v);
  }
  py::tuple col = snapshot(color);
  if (col.size() != 3) raise_value_error("_draw: colour must have three components");
  const cv::Scalar sc(to_float(col[0]), to_float(col[1]), to_float(col[2]));
  const int64_t th = to_int64(to_int(thickness));
  if (th > INT_MAX || th < INT_MIN) raise_value_error("_draw: thickness out of range");
  // Checked again: the conversions above run Python code (__array__,
  // __float__, __index__), which may have reshaped or replaced the image's
  // buffer; the drawing reads its shape and buffer only now.
  check_image();
  // The Mat borrows the array's buffer, so the drawing lands in the caller's image. No row step is
  // given, which means packed rows; check_image demands C order for that reason.
  cv::Mat mat(static_cast<int>(img.shape(0)), static_cast<int>(img.shape(1)), CV_8UC3, img.mutable_data());
  const cv::Point* contours[1] = {fixed.data()};
  const int counts[1] = {static_cast<int>(n)};
  try {
    cv::polylines(mat, contours, counts, 1, false, sc, static_cast<int>(th), cv::LINE_AA, cfg.shift);
  } catch (const cv::Exception& e) {
    raise_value_error(std::string("_draw: ") + e.what());
  }
}

// Returns (fragment, (start cut, end cut)) pairs, or None to reject the line. One fragment that is
// too short rejects the whole line, so no visible piece goes unrecorded.
py::object fragments(const Geometry& geo, py::handle pts_obj, double size, double min_length) {
  py::object frags = geo.clip_to_box(pts_obj, 0.0, 0.0, size, size);
  // A snapshot: the geometry functions called below may be the user's own.
  py::tuple lst = snapshot(frags);
  if (lst.empty()) return py::none();
  // A class minimum of 5 is raised to 8, one of 20 stays 20.
  const double threshold = std::max(min_length, kLeastFragment);
  F64 pts(py::reinterpret_borrow<py::object>(pts_obj));
  if (pts.size() < 2) raise_index_error("index 0 is out of bounds for axis 0 with size 0");
  const double* p = pts.data();
  const double fx = p[0], fy = p[1], lx = p[pts.size() - 2], ly = p[pts.size() - 1];
  py::list out;
  py::dict kw;
  kw["eps"] = kBorderEps;
  for (py::handle f : lst) {
    const double len = to_float(geo.arc_length(f));
    if (len < threshold) return py::none();
    F64 fa(py::reinterpret_borrow<py::object>(f));
    if (fa.size() < 2) raise_index_error("index 0 is out of bounds for axis 0 with size 0");
    const double* q = fa.data();
    const double d0x = q[0] - fx, d0y = q[1] - fy;
    const double d1x = q[fa.size() - 2] - lx, d1y = q[fa.size() - 1] - ly;
    // An end counts as cut when it touches the frame and is not the line's own end. For size 256,
    // the line (100, 50) to (300, 50) is clipped at x = 256, which is 44 from its true end, so the
    // flags are (False, True). A line that itself ends at x = 256 gets False there.
    const bool first_orig = std::sqrt(d0x * d0x + d0y * d0y) <= kOwnEnd;
    const bool last_orig = std::sqrt(d1x * d1x + d1y * d1y) <= kOwnEnd;
    py::object on = geo.touches_border(f, 0.0, 0.0, size, size, **kw);
    const bool on0 = truth(getitem(on, py::int_(0)));
    const bool on1 = truth(getitem(on, py::int_(1)));
    out.append(py::make_tuple(f, py::make_tuple(py::bool_(on0 && !first_orig), py::bool_(on1 && !last_orig))));
  }
  return std::move(out);
}

py::object render_scene(py::handle index, py::handle labelspace, py::handle opts) {
  // Looked up at every call, as numpy.random.default_rng is in Python code.
  py::object default_rng = py::module_::import("numpy.random").attr("default_rng");
  py::object seed = to_int(opts.attr("seed"));
  py::object idx = to_int(index);
  // Seeding with the pair gives each image its own stream; a sum would make seed 1, image 2 equal
  // to seed 2, image 1.
  py::object gen = default_rng(py::list(py::make_tuple(seed, idx)));
  Draws rng(gen);
  const int64_t size = canvas_side(opts.attr("size"));
  const double fsize = static_cast<double>(size);
  const Geometry geo = Geometry::lookup();

  py::object image = background(rng, size, opts);
  // Both bounds are inclusive to the user: 1 and 6 are passed as 1 and 7.
  py::object n_obj = gen.attr("integers")(opts.attr("min_lines"), plus_one(opts.attr("max_lines")));
  const int64_t n = to_int64(to_int(n_obj));
  py::tuple classes = snapshot(labelspace.attr("classes"));
  py::int_ n_classes(classes.size());
  const bool allow_exit = truth(opts.attr("allow_exit"));
  py::list truth_list;
  // Twenty attempts per wanted line, and at least 20: n = 3 allows 60. The product is capped
  // before it can overflow. When the attempts run out, the image simply has fewer lines.
  const int64_t bound = n <= 1 ? 20 : (n > INT64_MAX / 20 ? INT64_MAX : 20 * n);
  int64_t placed = 0, attempts = 0;
  while (placed < n && attempts < bound) {
    // Classes take turns, starting at the image's index: with 3 classes, image 5 places classes 2,
    // 0, 1. A rejected attempt leaves `placed` alone, so the same class is tried again.
    py::object pos = steal(PyNumber_Remainder(steal(PyNumber_Add(idx.ptr(), py::int_(placed).ptr())).ptr(),
                                              n_classes.ptr()));
    py::object spec = classes[static_cast<size_t>(to_int64(pos))];
    ++attempts;
    py::object line = make_line(rng, spec.attr("n_points"), fsize, allow_exit, geo.simplify);
    py::object points = geo.dedupe(line);
    if (length(points) < 2) continue;
    py::object frags = fragments(geo, points, fsize, to_float(spec.attr("min_length_px")));
    // Colour and thickness are drawn after this point, so a rejected attempt uses up random
    // numbers for its shape only.
    if (frags.is_none()) continue;
    int64_t jitter[3];
    rng.integers(kJitterLow, kJitterHigh, jitter, 3);
    py::tuple colour_src = snapshot(spec.attr("color"));
    kd::check_zip(colour_src.size(), 3);  // zip(spec.color, jitter, strict=True)
    py::tuple colour(3);
    for (size_t c = 0; c < 3; ++c) {
      // Shifted, then clamped: 250 + 20 gives 255 and 10 - 24 gives 0. NaN is refused first
      // because it would pass both comparisons and reach the cast.
      double v = to_float(colour_src[c]) + static_cast<double>(jitter[c]);
      if (std::isnan(v)) raise_value_error("cannot convert float NaN to integer");
      v = v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v);
      colour[c] = py::int_(static_cast<int64_t>(v));
    }
    py::object th_range = opts.attr("thickness");
    py::object th = gen.attr("integers")(getitem(th_range, py::int_(0)), plus_one(getitem(th_range, py::int_(1))));
    // The whole line is drawn and the image's edge cuts it, while the ground truth below holds the
    // clipped fragments.
    draw(image, points, colour, to_int(th));
    py::object cid = spec.attr("id");
    // Each fragment becomes its own entry with the line's class id, yet the line counts once
    // towards n.
    for (py::handle fr : snapshot(frags)) {
      truth_list.append(py::make_tuple(cid, getitem(fr, py::int_(0)), getitem(fr, py::int_(1))));
    }
    ++placed;
  }
  return py::make_tuple(image, truth_list);
}

}  // namespace synth
}  // namespace kd
