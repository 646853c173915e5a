// kelvor_dravik.data.targets: the fixed-size training targets of one sample
// (and back), line masks and per-class soft line heatmaps.
//
// The geometry functions are imported by name when the module loads and each
// line goes through them.  While the four names still hold the geometry
// module's own functions, the same work runs on the kd::geom kernels directly
// (prepare.cpp); a replaced name is called as it is.  Drawing and distance
// transforms run in OpenCV's C++ API (raster.cpp), once per category present.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kd/checked.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/geom.h"
#include "kd/pyglue.h"
#include "kd/pyobj.h"
#include "prepare.h"
#include "raster.h"

namespace py = pybind11;
namespace geom = kd::geom;
using Arr = py::array_t<double, py::array::c_style | py::array::forcecast>;

namespace {

// Shared by the whole module through state(). The module init fills it once; later code reads it
// and looks up current names through ns.
struct State {
  kd::ModuleNamespace ns;  // the module's globals, read at each use
  // The geometry functions as imported at load; a name still bound to these
  // runs on the kernels.
  py::object dedupe, arc_length, resample, canonicalize;
  // Settled at load: true when the four imported functions were the geometry module's own at that
  // moment. geometry_is_own also checks that the names still hold them.
  bool own_geometry = false;
  py::object cv2_error;
};
State& state() {
  static State* s = new State();  // never destroyed: lives as long as the module
  return *s;
}

// Tests identity at the time of the call, so assigning another function to any of the four names
// switches the whole line preparation to prepare_named, not just that step.
bool geometry_is_own() {
  const State& s = state();
  if (!s.own_geometry) return false;
  return state().ns("dedupe").is(s.dedupe) && state().ns("arc_length").is(s.arc_length) &&
         state().ns("resample_by_arclength").is(s.resample) && state().ns("canonicalize").is(s.canonicalize);
}

// OpenCV failures reach Python as cv2.error, as the Python bindings raise them.
template <class F>
auto with_cv(F&& f) -> decltype(f()) {
  // The callers' lambdas release the GIL through a local object. Unwinding destroys it before the
  // handler runs, so the GIL is held again when the Python error is set.
  try {
    return f();
  } catch (const cv::Exception& e) {
    PyErr_SetString(state().cv2_error.ptr(), e.what());
    throw py::error_already_set();
  }
}

// Called from drawing that runs without the GIL: takes it back for a moment
// and raises a pending KeyboardInterrupt (the drawing is abandoned).
void poll_signals() {
  py::gil_scoped_acquire gil;
  kd::check_signals();
}

// A float64 n x 2 view of a points value that is already such an array (any
// layout: copied to C order when needed); false for anything else.
bool float_pairs(py::handle v, Arr* out) {
  // The dtype test is by identity with native float64, so float32, integer or byte-swapped arrays
  // give false, as do lists. Nothing is raised here; the caller chooses another route.
  if (!py::isinstance<py::array>(v)) return false;
  py::array a = py::reinterpret_borrow<py::array>(v);
  if (a.ndim() != 2 || a.shape(1) != 2 || !a.dtype().is(py::dtype::of<double>())) return false;
  *out = Arr::ensure(v);
  return static_cast<bool>(*out);
}

// An n x 2 float64 array from the result of a geometry function.
Arr pairs_of(const char* fn, py::handle v) {
  // ensure() clears the Python error when it fails. Constructing the array again repeats the
  // conversion, this time throwing the error so that the caller sees the reason.
  Arr a = Arr::ensure(v);
  if (!a) a = Arr(py::reinterpret_borrow<py::object>(v));
  // An empty result of any shape, such as (0,), becomes 0 x 2, so it passes where the shape check
  // below would refuse it.
  if (a.size() == 0) return Arr(std::vector<py::ssize_t>{0, 2});
  if (a.ndim() != 2 || a.shape(1) != 2)
    kd::raise_value_error(std::string(fn) + ": expected an n x 2 array of (x, y) vertices, got shape " +
                          kd::repr_text(a.attr("shape")));
  return a;
}

Arr to_array(const std::vector<double>& xy) {
  Arr out({static_cast<py::ssize_t>(xy.size() / 2), py::ssize_t(2)});
  if (!xy.empty()) std::memcpy(out.mutable_data(), xy.data(), xy.size() * sizeof(double));
  return out;
}

[[noreturn]] void bad_count(int64_t n) {
  kd::raise_value_error("resample_by_arclength: n must be at least 1, got " + std::to_string(n));
}

// ------------------------------------------------------------------ one line

// What a class spec asks of its lines (read once per spec object and call).
struct SpecInfo {
  // Holding the reference keeps the object alive, so build_target can match specs by identity
  // without a freed object's address being reused for a different one.
  py::object spec;
  int64_t id = 0;
  double min_length_px = 0.0;
  int64_t n_points = 0;
  bool canonical = false;
};

SpecInfo read_spec(py::object spec) {
  SpecInfo s;
  s.id = kd::to_int64(kd::attr(spec, "id"));
  s.min_length_px = kd::to_float(kd::attr(spec, "min_length_px"));
  s.n_points = kd::to_int64(kd::attr(spec, "n_points"));
  static PyObject* canonical = PyUnicode_InternFromString("canonical");
  s.canonical = kd::rich_compare(kd::attr(spec, "direction"), canonical, Py_EQ);
  // Moved last, since the attribute reads above still need the object.
  s.spec = std::move(spec);
  return s;
}

// One prepared line; `px_obj` holds the geometry functions' own result when
// the names are replaced.
struct Prepared {
  kd::targets::Line line;
  py::object px_obj;
};

// Kernel path: false when the line is dropped.
bool prepare_own(py::handle points, const SpecInfo& s, int64_t n, int64_t p_max, Prepared* out) {
  // A float64 n x 2 array goes straight to the kernel. Other input, such as a list or a float32
  // array, passes through the Python dedupe first and its result is checked by pairs_of. The array
  // stays in scope until the kernel has finished with its data.
  Arr a;
  if (!float_pairs(points, &a)) a = pairs_of("dedupe", state().ns("dedupe")(points));
  const geom::Path path(a.size() ? a.data() : nullptr, a.size() ? static_cast<size_t>(a.shape(0)) : 0);
  kd::targets::LineRule rule;
  rule.min_length_px = s.min_length_px;
  // Negative counts become 0 before the unsigned cast, where -1 would turn into a huge row count.
  // A bad_count result is reported with the signed n as it was asked for.
  rule.n = n > 0 ? static_cast<size_t>(n) : 0;
  rule.canonical = s.canonical;
  rule.p_max = p_max > 0 ? static_cast<size_t>(p_max) : 0;
  const kd::targets::Prep r = kd::targets::prepare(path, rule, &out->line);
  if (r == kd::targets::Prep::dropped) return false;
  if (r == kd::targets::Prep::bad_count) bad_count(n);
  return true;
}

// Through the names bound in this module (some of them replaced): the same
// steps, each a call.
bool prepare_named(py::handle points, const SpecInfo& s, int64_t n, int64_t p_max, bool want_length,
                   Prepared* out) {
  // The steps depend on their order: duplicates go before the vertex count and length are tested,
  // and padding comes last so that the resampling and canonicalize calls see just the n real
  // vertices.
  py::object pts = state().ns("dedupe")(points);
  if (py::len(pts) < 2) return false;
  // A strict comparison: a line exactly min_length_px long is kept.
  if (kd::rich_compare(state().ns("arc_length")(pts), py::float_(s.min_length_px), Py_LT)) return false;
  py::object rs = state().ns("resample_by_arclength")(pts, py::int_(n));
  if (s.canonical) rs = state().ns("canonicalize")(rs);
  // Fills up to p_max rows by repeating the last vertex. With n = 3 and p_max = 5, two copies are
  // appended. With n above p_max nothing is cut, and build_target later refuses the row count.
  if (n < p_max) {
    py::object np = state().ns("np");
    // The slice [-1:] keeps the row axis, giving 1 x 2 where plain [-1] would give a flat pair
    // that could not be repeated as rows.
    py::object last = kd::steal(PyObject_GetItem(rs.ptr(), kd::steal(PySlice_New(py::int_(-1).ptr(), nullptr, nullptr)).ptr()));
    py::object pad = np.attr("repeat")(last, py::int_(p_max - n), py::arg("axis") = 0);
    rs = np.attr("concatenate")(py::make_tuple(rs, pad), py::arg("axis") = 0);
  }
  out->px_obj = rs;
  kd::targets::Line& line = out->line;
  line.n = static_cast<size_t>(n);
  // prepare_line needs just px_obj and passes false, which saves the extra calls. build_target
  // needs the copies in C++ storage, because add_line and the heatmap read from there.
  if (want_length) {
    Arr a = pairs_of("resample_by_arclength", rs);
    line.px.assign(a.data(), a.data() + a.size());
    line.rows = a.size() / 2;
    line.length = kd::to_float(state().ns("arc_length")(rs));
    // The stroke for the heatmap comes from the deduplicated input vertices, not the resampled
    // ones, so its detail does not depend on the class's vertex count.
    Arr st = pairs_of("dedupe", state().ns("dedupe")(points));
    line.stroke.assign(st.data(), st.data() + st.size());
  }
  return true;
}

// ------------------------------------------------------------------ heatmap

using kd::targets::Stroke;

// ow, oh = int(max(W // stride, 1)), int(max(H // stride, 1)) with the
// interpreter's arithmetic (integer or float sizes and strides).
int64_t grid_cells(py::handle size, py::handle stride) {
  // Floor division as Python does it, then at least one cell: 640 // 4 gives 160, while 3 // 4
  // gives 0 and is raised to 1.
  py::object q = kd::steal(PyNumber_FloorDivide(size.ptr(), stride.ptr()));
  py::int_ one(1);
  if (kd::rich_compare(q, one, Py_LT)) q = one;
  return kd::to_int64(q);
}

py::array_t<float> heatmap(const std::vector<Stroke>& strokes, py::handle num_classes, py::handle W, py::handle H,
                           py::handle stride, py::handle sigma) {
  const int64_t ow = grid_cells(W, stride), oh = grid_cells(H, stride);
  const int64_t K = kd::to_int64(num_classes);
  const double s = kd::to_float(stride);
  const double sg = kd::to_float(sigma);
  if (K < 0) kd::raise_value_error("negative dimensions are not allowed");
  // Written as a negated test so that NaN, for which each comparison is false, is refused along
  // with zero and negative values.
  if (!(sg > 0.0) || !std::isfinite(sg))
    kd::raise_value_error("rasterize_heatmap: sigma must be a positive number, got " + kd::repr_text(sigma));
  // OpenCV image dimensions are ints, so a larger grid could not be represented.
  if (ow > INT32_MAX || oh > INT32_MAX) kd::raise_value_error("rasterize_heatmap: the heatmap grid is too large");
  const size_t plane = static_cast<size_t>(
      kd::checked_product({ow, oh}, "rasterize_heatmap: the heatmap"));
  // The product itself is not used. The call is here for its check on the byte count of all K
  // planes, made before the array is allocated.
  kd::checked_product({ow, oh, K, static_cast<int64_t>(sizeof(float))}, "rasterize_heatmap: the heatmap");
  py::array_t<float> out({static_cast<py::ssize_t>(K), static_cast<py::ssize_t>(oh), static_cast<py::ssize_t>(ow)});
  float* o = out.mutable_data();
  // A new NumPy array holds arbitrary memory. Clearing it here makes channels without strokes
  // zero, and also the early return below.
  std::memset(o, 0, static_cast<size_t>(out.size()) * sizeof(float));
  kd::targets::StrokesByClass groups;
  try {
    groups = kd::targets::by_class(strokes, K, "rasterize_heatmap");
  } catch (const std::out_of_range& e) {
    kd::raise_index_error(e.what());
  }
  if (plane == 0 || groups.cids.empty()) return out;
  with_cv([&] {
    // One category after the other, in the caller's thread: the data set
    // builds targets inside its loader's worker processes, where threads of
    // our own would oversubscribe the machine.  Every stroke lives in C++
    // storage, so the GIL can be let go.
    py::gil_scoped_release nogil;
    kd::targets::draw_heatmap(groups, ow, oh, s, sg, o, poll_signals);
    return 0;
  });
  return out;
}

// ------------------------------------------------------------------ bindings

py::object prepare_line(py::object ln, py::object spec, py::object p_max, py::object resample_all) {
  const SpecInfo s = read_spec(std::move(spec));
  const int64_t P = kd::to_int64(p_max);
  // With resample_all, n equals p_max and no padding is needed; otherwise the class's own count
  // applies.
  const int64_t n = kd::truth(resample_all) ? P : s.n_points;
  py::object points = kd::attr(ln, "points");
  Prepared prep;
  if (geometry_is_own()) {
    if (!prepare_own(points, s, n, P, &prep)) return py::none();
    // The second item is the number of real rows. If it is below p_max, the remaining rows of the
    // array are padding.
    return py::make_tuple(to_array(prep.line.px), py::int_(n));
  }
  if (!prepare_named(points, s, n, P, false, &prep)) return py::none();
  return py::make_tuple(prep.px_obj, py::int_(n));
}

py::dict build_target(py::object lines, py::object labelspace, py::object frame_wh, py::object resample_all,
                      py::object heatmap_stride, py::object heatmap_sigma, py::object with_heatmap) {
  py::tuple fwh = py::reinterpret_steal<py::tuple>(kd::steal(PySequence_Tuple(frame_wh.ptr())).release());
  if (fwh.size() < 2)
    kd::raise_value_error("build_target: frame_wh must be a (width, height) pair, got " + kd::repr_text(frame_wh));
  // The frame size is turned into integers first, and the checks, the scaling and the heatmap grid
  // all work from these values.
  const int64_t W = kd::to_int64(kd::to_int(fwh[0])), H = kd::to_int64(kd::to_int(fwh[1]));
  if (W <= 0 || H <= 0)
    kd::raise_value_error("build_target: the frame size must be positive, got " + std::to_string(W) + " x " +
                          std::to_string(H));
  const int64_t P = kd::to_int64(kd::attr(labelspace, "p_max"));
  if (P < 1) kd::raise_value_error("build_target: the label space's p_max must be at least 1, got " + std::to_string(P));
  const bool all_pmax = kd::truth(resample_all);
  // Decided once before the loop, so all lines of a call take the same path even if Python code
  // run by the loop rebinds a name.
  const bool own = geometry_is_own();
  const double fw = static_cast<double>(W), fh = static_cast<double>(H);

  // Copying into a list accepts any iterable and fixes the set of lines, so calls back into Python
  // during the loop cannot change what is iterated.
  py::list items = py::reinterpret_steal<py::list>(kd::steal(PySequence_List(lines.ptr())).release());
  py::object spec_fn = kd::attr(labelspace, "spec");
  kd::targets::TargetRows rows;
  std::vector<Prepared> kept;  // strokes must outlive the heatmap
  kept.reserve(items.size());
  std::vector<SpecInfo> specs;  // one per distinct spec object met in this call
  kd::SignalPoll poll(64);
  for (py::handle ln : items) {
    poll.tick();
    if (kd::truth(kd::attr(ln, "iscrowd"))) continue;
    py::object spec = spec_fn(kd::attr(ln, "category_id"));
    const SpecInfo* s = nullptr;
    // A linear search by identity. The spec function still runs for each line that is not a crowd;
    // what is saved is reading the attributes again.
    for (const SpecInfo& si : specs)
      if (si.spec.is(spec)) s = &si;
    if (!s) {
      specs.push_back(read_spec(spec));
      // push_back may move the vector's elements, so this pointer is good for the current line
      // only and is looked up anew for the next one.
      s = &specs.back();
    }
    const int64_t n = all_pmax ? P : s->n_points;
    Prepared prep;
    py::object points = kd::attr(ln, "points");
    const bool ok = own ? prepare_own(points, *s, n, P, &prep) : prepare_named(points, *s, n, P, true, &prep);
    if (!ok) continue;
    // The output arrays have exactly P slots per line. On the named path a class with n_points = 8
    // and p_max = 5 yields 8 rows and ends here, before the rows are added.
    if (prep.line.rows != static_cast<size_t>(P))
      kd::raise_value_error("build_target: a prepared line has " + std::to_string(prep.line.rows) +
                            " vertex slots, the label space's p_max is " + std::to_string(P));
    py::tuple cut = py::reinterpret_steal<py::tuple>(kd::steal(PySequence_Tuple(kd::attr(ln, "cut_ends").ptr())).release());
    if (cut.size() != 2)
      kd::raise_value_error("build_target: cut_ends must be a pair of flags, got " + kd::repr_text(cut));
    // Both flags are evaluated before add_line, so a failing truth test leaves no half-added line.
    const bool cut_start = kd::truth(cut[0]);
    const bool cut_end = kd::truth(cut[1]);
    kd::targets::add_line(&rows, prep.line, s->id, fw, fh, cut_start, cut_end);
    // Appended right after add_line, which keeps kept[g] and row g of rows about the same line;
    // the heatmap below relies on that.
    kept.push_back(std::move(prep));
  }
  const py::ssize_t G = static_cast<py::ssize_t>(rows.size());
  // Copies raw bytes, so each array's element type must have the same size and layout as the
  // vector's. With no lines kept, the copy is skipped and the arrays keep their shapes with G = 0,
  // such as (0, P, 2).
  auto fill = [](auto arr, const auto& src) {
    if (!src.empty()) std::memcpy(arr.mutable_data(), src.data(), src.size() * sizeof(src[0]));
    return arr;
  };
  py::dict out;
  out["labels"] = fill(py::array_t<int64_t>({G}), rows.labels);
  out["points"] = fill(py::array_t<float>({G, static_cast<py::ssize_t>(P), py::ssize_t(2)}), rows.points);
  out["valid"] = fill(py::array_t<bool>({G, static_cast<py::ssize_t>(P)}), rows.valid);
  out["n_points"] = fill(py::array_t<int64_t>({G}), rows.n_points);
  out["lengths"] = fill(py::array_t<float>({G}), rows.lengths);
  out["cut_ends"] = fill(py::array_t<bool>({G, py::ssize_t(2)}), rows.cut_ends);
  if (kd::truth(with_heatmap)) {
    std::vector<Stroke> strokes;
    strokes.reserve(kept.size());
    // The path refers to vertices stored in kept, so kept must not change from here until heatmap
    // returns.
    for (size_t g = 0; g < kept.size(); ++g) strokes.push_back({rows.labels[g], geom::Path(kept[g].line.stroke)});
    out["heatmap"] = heatmap(strokes, kd::attr(labelspace, "num_classes"), py::int_(W), py::int_(H), heatmap_stride,
                             heatmap_sigma);
  }
  return out;
}

py::array_t<uint8_t> rasterize_lines(py::object lines_px, py::object out_w, py::object out_h, py::object stride,
                                     py::object thickness) {
  py::list items = py::reinterpret_steal<py::list>(kd::steal(PySequence_List(lines_px.ptr())).release());
  const int64_t w = kd::to_int64(out_w), h = kd::to_int64(out_h);
  if (w < 0 || h < 0) kd::raise_value_error("negative dimensions are not allowed");
  if (w > INT32_MAX || h > INT32_MAX) kd::raise_value_error("rasterize_lines: the mask is too large");
  const double s = kd::to_float(stride);
  const int64_t t = kd::to_int64(thickness);
  // OpenCV takes the thickness as an int, and the cast further down would silently alter a value
  // outside this range.
  if (t < INT32_MIN || t > INT32_MAX) kd::raise_value_error("rasterize_lines: thickness out of range");
  // The vertices are copied: the drawing runs without the GIL, while another
  // thread could change or resize the caller's arrays.
  std::vector<std::vector<double>> owned;
  for (py::handle e : items) {
    // Lines with fewer than two vertices are skipped before conversion, so their shape is not
    // checked either.
    if (py::len(e) < 2) continue;
    Arr a = Arr::ensure(e);
    if (!a) a = Arr(py::reinterpret_borrow<py::object>(e));
    if (a.ndim() != 2 || a.shape(1) != 2)
      kd::raise_value_error("rasterize_lines: each line must be an n x 2 array of (x, y) vertices, got shape " +
                            kd::repr_text(a.attr("shape")));
    owned.emplace_back(a.data(), a.data() + 2 * a.shape(0));
  }
  // Built once owned has stopped growing, since the paths refer to its vertices.
  std::vector<geom::Path> paths(owned.begin(), owned.end());
  py::array_t<uint8_t> out({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w)});
  uint8_t* o = out.mutable_data();
  std::memset(o, 0, static_cast<size_t>(out.size()));
  // Placed after the allocation, so empty input still returns a zero mask of shape (h, w).
  if (w == 0 || h == 0 || paths.empty()) return out;
  with_cv([&] {
    py::gil_scoped_release nogil;
    // The Mat wraps the array's own memory without copying, so drawing fills the returned mask
    // directly. Rows are h and columns w, matching the C-ordered array.
    cv::Mat mask(static_cast<int>(h), static_cast<int>(w), CV_8UC1, o);
    kd::targets::draw_lines(mask, paths, s, static_cast<int>(t), 1, poll_signals);
    return 0;
  });
  return out;
}

py::array_t<float> rasterize_heatmap(py::object lines, py::object num_classes, py::object W, py::object H,
                                     py::object stride, py::object sigma) {
  py::list items = py::reinterpret_steal<py::list>(kd::steal(PySequence_List(lines.ptr())).release());
  // Vertices copied, as in rasterize_lines: the heatmap is drawn without the GIL.
  std::vector<int64_t> cids;
  std::vector<std::vector<double>> owned;
  for (py::handle e : items) {
    // Strictly tuples: a list pair raises a TypeError, which allows the direct item access below.
    if (!PyTuple_Check(e.ptr()))
      kd::raise_type_error("rasterize_heatmap: each line must be a (category id, points) tuple, got " +
                           std::string(Py_TYPE(e.ptr())->tp_name));
    if (PyTuple_GET_SIZE(e.ptr()) != 2)
      kd::raise_value_error("rasterize_heatmap: each line must be a (category id, points) tuple of 2 items, got " +
                            std::to_string(PyTuple_GET_SIZE(e.ptr())));
    // Borrowed references. They stay valid because items holds the tuple and the tuple holds its
    // two members.
    py::handle cid = PyTuple_GET_ITEM(e.ptr(), 0), pts = PyTuple_GET_ITEM(e.ptr(), 1);
    const int64_t c = kd::to_int64(cid);
    Arr a = Arr::ensure(pts);
    if (!a) a = Arr(py::reinterpret_borrow<py::object>(pts));
    size_t n = 0;
    // Empty points of any shape are accepted as zero vertices. The entry is still passed on with
    // its category id rather than skipped.
    if (a.size() != 0) {
      if (a.ndim() != 2 || a.shape(1) != 2)
        kd::raise_value_error("rasterize_heatmap: points must be an n x 2 array of (x, y) vertices, got shape " +
                              kd::repr_text(a.attr("shape")));
      n = static_cast<size_t>(a.shape(0));
    }
    cids.push_back(c);
    owned.emplace_back(a.data(), a.data() + 2 * n);
  }
  std::vector<Stroke> strokes;
  strokes.reserve(owned.size());
  for (size_t i = 0; i < owned.size(); ++i) strokes.push_back({cids[i], geom::Path(owned[i])});
  return heatmap(strokes, num_classes, W, H, stride, sigma);
}

py::object denormalize_points(py::object points, py::object frame_wh) {
  py::tuple fwh = py::reinterpret_steal<py::tuple>(kd::steal(PySequence_Tuple(frame_wh.ptr())).release());
  if (fwh.size() < 2)
    kd::raise_value_error("denormalize_points: frame_wh must be a (width, height) pair, got " +
                          kd::repr_text(frame_wh));
  // Two values broadcast over the last axis, so points of any leading shape work. For a 640 x 480
  // frame, (0.5, 0.25) becomes (320, 120). The product is a new array, so the input is left
  // unchanged.
  py::array_t<double> scale(2);
  scale.mutable_data()[0] = kd::to_float(fwh[0]);
  scale.mutable_data()[1] = kd::to_float(fwh[1]);
  py::object np = state().ns("np");
  py::object a = np.attr("asarray")(points, py::arg("dtype") = np.attr("float64"));
  return kd::steal(PyNumber_Multiply(a.ptr(), scale.ptr()));
}

py::list target_to_lines(py::object target, py::object labelspace, py::object frame_wh) {
  (void)labelspace;  // part of the signature; the conversion does not consult it
  py::object labels = kd::getitem(target, py::str("labels"));
  const py::ssize_t G = py::len(labels);
  py::list out;
  // Returns before the other keys are looked up, so a target without lines needs just its labels.
  if (G == 0) return out;
  py::object n_points = kd::getitem(target, py::str("n_points"));
  py::object points = kd::getitem(target, py::str("points"));
  py::object cut_ends = kd::getitem(target, py::str("cut_ends"));
  py::object line_cls = state().ns("LineInst");
  for (py::ssize_t g = 0; g < G; ++g) {
    py::int_ gi(g);
    py::object n = kd::to_int(kd::getitem(n_points, gi));
    py::object row = kd::getitem(points, gi);
    // Takes row[:n], which drops the padding: with n_points = 3 and five slots, rows 0 to 2 are
    // kept. Scaling comes after, so padding is not converted.
    py::object prefix = kd::steal(PyObject_GetItem(row.ptr(), kd::steal(PySlice_New(nullptr, n.ptr(), nullptr)).ptr()));
    py::object px = denormalize_points(prefix, frame_wh);
    py::object cid = kd::to_int(kd::getitem(labels, gi));
    py::list flags;
    // Turns the array's elements into plain Python bools before they go into the tuple.
    for (py::handle f : kd::getitem(cut_ends, gi)) flags.append(py::bool_(kd::truth(f)));
    out.append(line_cls(py::arg("points") = px, py::arg("category_id") = cid,
                        py::arg("cut_ends") = py::tuple(flags)));
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() = "Training targets of one sample: per-line preparation, target arrays with per-class line heatmaps, "
            "line masks, and the way back from targets to line instances.";
  State& st = state();
  // Binding comes before any lookup through ns. The attributes set below, such as np and LineInst,
  // are the globals that the functions read by name when called, so they must keep these names.
  st.ns.bind(m);

  py::module_ cv2 = py::module_::import("cv2");
  py::module_ np = py::module_::import("numpy");
  m.attr("cv2") = cv2;
  m.attr("np") = np;
  st.cv2_error = cv2.attr("error");
  m.attr("LineInst") = py::module_::import("kelvor_dravik.data.transforms").attr("LineInst");
  py::module_ geometry = py::module_::import("kelvor_dravik.geometry");
  for (const char* name : {"arc_length", "canonicalize", "dedupe", "resample_by_arclength"})
    m.attr(name) = geometry.attr(name);
  m.attr("LabelSpace") = py::module_::import("kelvor_dravik.labelspace").attr("LabelSpace");

  // Remembers the objects just published under these names; geometry_is_own compares against them
  // later.
  st.dedupe = m.attr("dedupe");
  st.arc_length = m.attr("arc_length");
  st.resample = m.attr("resample_by_arclength");
  st.canonicalize = m.attr("canonicalize");
  {
    // The kernels stand in only for the geometry module's own functions.
    py::module_ own = py::module_::import("kelvor_dravik._geometry");
    py::object dedupe_mod = kd::attr_or(st.dedupe, "__module__", py::none());
    // Three functions are matched by identity with the compiled module, dedupe by the module name
    // it reports. If one was already replaced when this module loads, the flag stays false and
    // lines go through the named calls from then on.
    st.own_geometry = st.arc_length.is(own.attr("arc_length")) &&
                      st.resample.is(own.attr("resample_by_arclength")) &&
                      st.canonicalize.is(own.attr("canonicalize")) &&
                      kd::rich_compare(dedupe_mod, py::str("kelvor_dravik.geometry"), Py_EQ);
  }

  // Leaves out "heatmap", which build_target adds only when asked.
  m.attr("TARGET_KEYS") = py::make_tuple("labels", "points", "valid", "n_points", "lengths", "cut_ends");

  m.def("prepare_line", &prepare_line, py::arg("ln"), py::arg("spec"), py::arg("p_max"),
        py::arg("resample_all_to_pmax") = false,
        "(points, n) of one line instance brought to its class's vertex count (or p_max), canonical order when "
        "the class asks for it and p_max rows (padding repeats the last vertex); None when the line is dropped.");
  m.def("build_target", &build_target, py::arg("lines"), py::arg("labelspace"), py::arg("frame_wh"),
        py::arg("resample_all_to_pmax") = false, py::arg("heatmap_stride") = 4, py::arg("heatmap_sigma") = 2.0,
        py::arg("with_heatmap") = true,
        "The training-target mapping of one sample: labels, points, valid, n_points, lengths, cut_ends and, "
        "when asked, the per-class line heatmap.");
  m.def("rasterize_lines", &rasterize_lines, py::arg("lines_px"), py::arg("out_w"), py::arg("out_h"),
        py::arg("stride") = 1, py::arg("thickness") = 1,
        "A uint8 (out_h, out_w) mask with the polylines drawn as 1 at 1/stride scale.");
  m.def("rasterize_heatmap", &rasterize_heatmap, py::arg("lines"), py::arg("num_classes"), py::arg("W"),
        py::arg("H"), py::arg("stride") = 4, py::arg("sigma") = 2.0,
        "The (K, max(H // stride, 1), max(W // stride, 1)) float32 soft line map of (category id, points) "
        "pairs, channel = category id - 1.");
  m.def("denormalize_points", &denormalize_points, py::arg("points"), py::arg("frame_wh"),
        "Normalised (..., 2) points as float64 model-frame pixels.");
  m.def("target_to_lines", &target_to_lines, py::arg("target"), py::arg("labelspace"), py::arg("frame_wh"),
        "The line instances of one sample's target mapping, in instance order.");
}
