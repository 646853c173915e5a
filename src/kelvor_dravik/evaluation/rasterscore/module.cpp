// kelvor_dravik.evaluation.rasterscore: buffered pixel precision, recall and
// F1 of predicted polylines against ground truth.
//
// PixelPRF is an ordinary Python class whose state is plain numbers, dicts
// and lists on the instance; drawing, dilation and counting run in masks.cpp.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kd/metrics.h"
#include "kd/parallel.h"
#include "kd/pyobj.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyclass.h"
#include "masks.h"

namespace py = pybind11;
using Arr = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Mask = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;

namespace {

// Bound in the module's init function. prf_add and pixel_prf look their Python helpers up through
// it by name, so rebinding as_pred or PixelPRF on the module takes effect at the next call.
kd::ModuleNamespace module_global;  // the module's globals, read at each use
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();





// max(int(v), 1), with the interpreter's integer conversion.
int64_t factor(py::handle v) {
  // The lower bound is tested on the Python integer, before narrowing to 64 bits, so a hugely
  // negative value gives 1 and never reaches to_int64. 2.9 gives 2; 0 and -3 give 1.
  py::object i = kd::to_int(v);
  if (!kd::rich_compare(i, py::int_(1), Py_GT)) return 1;
  return kd::to_int64(i);
}

// One line read as float64 pairs in canvas pixels; false when it is skipped.
bool read_line(py::handle line, int64_t ds, kd::rasterscore::CanvasLine* out) {
  Arr a(py::reinterpret_borrow<py::object>(line));
  if (a.size() % 2) a.attr("reshape")(-1, 2);  // NumPy's own error for an odd count
  // Only the element count matters, not the shape: a flat array of 6 values and a 3 x 2 array both
  // read as 3 vertices. The vertices land in out's own vector, so the temporary array may go away
  // on return.
  return kd::rasterscore::to_canvas(a.data(), static_cast<size_t>(a.size() / 2), ds, out);
}

// A canvas size together with the divisor it was made with. Lines drawn on it must be converted
// with the same ds, or they land at the wrong scale.
struct Canvas {
  int w = 1, h = 1;
  int64_t ds = 1;
};

// Reads the size as (width, height), the reverse of NumPy's shape order. A size of (1000, 601)
// with downsample 4 gives w = 250 and h = 151, since 150.25 is rounded up.
Canvas read_canvas(py::handle size_wh, py::handle downsample) {
  Canvas c;
  c.ds = factor(downsample);
  const int64_t W = kd::to_int64(kd::getitem(size_wh, py::int_(0)));
  const int64_t H = kd::to_int64(kd::getitem(size_wh, py::int_(1)));
  if (!kd::rasterscore::canvas_size(W, H, c.ds, &c.w, &c.h))
    kd::raise_value_error("rasterize_lines_mask: canvas of " + std::to_string(W) + " x " + std::to_string(H) + " pixels at downsample " +
                          std::to_string(c.ds) + " is too large (at most " + std::to_string(kd::rasterscore::kClamp) +
                          " canvas pixels per side)");
  return c;
}

// Reads a list of lines; keeps the drawable ones.
std::vector<kd::rasterscore::CanvasLine> read_lines(py::handle lines, int64_t ds) {
  std::vector<kd::rasterscore::CanvasLine> out;
  // Skipped lines leave no gap, so positions in the result need not match positions in the input.
  // prf_add needs each line's id next to it and therefore calls read_line directly.
  for (py::handle l : py::reinterpret_borrow<py::iterable>(lines)) {
    kd::rasterscore::CanvasLine cl;
    if (read_line(l, ds, &cl)) out.push_back(std::move(cl));
  }
  return out;
}

// The pointers refer to the elements of v, so v must outlive the result and must not grow or be
// reassigned while they are in use. Callers keep v in a named local for that reason.
std::vector<const kd::rasterscore::CanvasLine*> ptrs(const std::vector<kd::rasterscore::CanvasLine>& v) {
  std::vector<const kd::rasterscore::CanvasLine*> p;
  for (const auto& l : v) p.push_back(&l);
  return p;
}

py::object rasterize_lines_mask(py::object lines, py::object size_wh, py::object downsample) {
  Canvas c = read_canvas(size_wh, downsample);
  std::vector<kd::rasterscore::CanvasLine> ls = read_lines(lines, c.ds);
  // Rows come first in the array shape, hence (h, w). A new array_t holds uninitialised memory, so
  // the fill below is what makes undrawn pixels 0.
  Mask out({static_cast<py::ssize_t>(c.h), static_cast<py::ssize_t>(c.w)});
  std::fill(out.mutable_data(), out.mutable_data() + out.size(), 0);
  // The matrix is a view over the array's buffer, not a copy: drawing into m fills out directly.
  cv::Mat m(c.h, c.w, CV_8U, out.mutable_data());
  kd::rasterscore::draw(m, ptrs(ls));
  return std::move(out);
}

py::object dilate_mask(py::object mask, py::object radius) {
  py::object ri = kd::to_int(radius);
  // The test is on the Python integer, so 0.9 counts as 0. This path hands back the caller's own
  // object, neither checked nor converted, and writing to the result changes the input; the later
  // paths return a new uint8 array.
  if (!kd::rich_compare(ri, py::int_(0), Py_GT)) return mask;
  // The shape is checked before the mask is converted (a copy of a mask too
  // large to dilate would be made for nothing).
  py::array given = py::array::ensure(mask);
  if (!given) given = Mask(mask);  // raises NumPy's own conversion error
  if (given.ndim() != 2)
    kd::raise_value_error("dilate_mask: mask must be a 2-D array, got shape " + kd::repr_text(given.attr("shape")));
  const int64_t H = given.shape(0), W = given.shape(1);
  // cv::Mat takes its sides as int, and the casts further down rely on this bound.
  if (H > INT_MAX || W > INT_MAX)
    kd::raise_value_error("dilate_mask: mask of " + std::to_string(W) + " x " + std::to_string(H) +
                          " pixels is too large (at most " + std::to_string(INT_MAX) + " per side)");
  Mask src(given);
  Mask out({src.shape(0), src.shape(1)});
  const size_t n = static_cast<size_t>(src.size());
  // An element of radius 2 * max(h, w) + 1 already reaches every pixel from
  // every other: the dilation is the mask's maximum everywhere.
  const int64_t reach = 2 * std::max(H, W) + 1;
  // Compared as Python integers, so a radius beyond 64 bits ends here instead of failing in
  // to_int64. For a 4 x 6 mask reach is 13, while the farthest two pixels are less than 6 apart.
  if (kd::rich_compare(ri, py::int_(reach), Py_GE)) {
    // An empty mask has no element to read, because max_element would return the end pointer. A 0
    // x 0 mask has reach 1, so every positive radius takes this branch.
    const uint8_t top = n ? *std::max_element(src.data(), src.data() + n) : 0;
    std::fill(out.mutable_data(), out.mutable_data() + n, top);
    return std::move(out);
  }
  const int64_t r = kd::to_int64(ri);
  // The element's size 2r + 1 must fit in an int. The largest radius let through, 1073741823,
  // gives exactly INT_MAX.
  if (r > (INT_MAX - 1) / 2)
    kd::raise_value_error("dilate_mask: radius " + std::to_string(r) + " is too large for the drawing library");
  const int h = static_cast<int>(H), w = static_cast<int>(W);
  // The cast is there because the cv::Mat constructor wants a non-const pointer. src may share
  // memory with the caller's array, so s must only be read; dilate_ellipse takes it as const.
  cv::Mat s(h, w, CV_8U, const_cast<uint8_t*>(src.data()));
  // The result is returned through out, so the dilation has to be written into this buffer. d
  // already has the size and type of s, in which case cv::Mat::create keeps the existing storage.
  cv::Mat d(h, w, CV_8U, out.mutable_data());
  kd::rasterscore::dilate_ellipse(s, d, static_cast<int>(r));
  return std::move(out);
}

// kd::metrics::ratio of two counts, compared as the objects they are.
double ratio(py::handle num, py::handle den) {
  // A zero total gives NaN rather than 0, which keeps "nothing to measure" apart from "nothing
  // matched".
  if (!kd::rich_compare(den, py::int_(0), Py_GT)) return kd::metrics::kNaN;
  return kd::metrics::ratio(kd::to_float(num), kd::to_float(den));
}

// ------------------------------------------------------------- PixelPRF

py::object radius_of(py::handle self) {
  // True division followed by Python's round, which sends halves to the even neighbour: 5.0 / 2 =
  // 2.5 gives 2, and 3.5 gives 4. A tolerance under half a canvas pixel gives 0, meaning no
  // widening. Both attributes are read at each call, so changing them on the instance affects the
  // next image.
  py::object q = kd::steal(PyNumber_TrueDivide(self.attr("tol_px").ptr(), self.attr("downsample").ptr()));
  return kd::import_attr("builtins", "round")(q);
}

// Starts the sums afresh and leaves the settings alone. Key 0 is the bucket of all classes; each
// value is a list in the order pred_hits, pred_total, gt_hits, gt_total, the order add_counts and
// prf_summarize index by.
void prf_reset(py::object self) {
  py::dict counts;
  counts[py::int_(0)] = py::list(py::make_tuple(0, 0, 0, 0));
  // Named classes get a bucket up front, so they show up in the per-class summary, with NaN
  // ratios, even if no image contains them.
  for (py::handle k : py::reinterpret_borrow<py::iterable>(self.attr("class_names")))
    counts[kd::to_int(k)] = py::list(py::make_tuple(0, 0, 0, 0));
  self.attr("counts") = counts;
  self.attr("n_images") = py::int_(0);
}

void prf_init(py::object self, py::object tol_px, py::object score_thresh, py::object downsample, py::object per_class,
              py::object class_names) {
  self.attr("tol_px") = py::float_(kd::to_float(tol_px));
  self.attr("score_thresh") = py::float_(kd::to_float(score_thresh));
  // Stored as at least 1, so the division in radius_of does not meet a zero from the constructor.
  self.attr("downsample") = py::int_(factor(downsample));
  self.attr("per_class") = py::bool_(kd::truth(per_class));
  // Keys are category ids: integer text ("3") names class 3.
  py::dict names;
  // None and an empty mapping both leave names empty; buckets are then labelled by their id.
  if (kd::truth(class_names)) {
    py::object given = kd::steal(PyObject_CallOneArg((PyObject*)&PyDict_Type, class_names.ptr()));
    // Over a snapshot of the pairs: int() of a key may run Python code.
    py::list pairs = kd::steal(PyDict_Items(given.ptr()));
    // Keys that convert to the same integer collapse and the later one wins: {"3": "a", 3: "b"}
    // leaves 3 -> "b".
    for (py::handle kv : pairs) names[kd::to_int(py::reinterpret_borrow<py::tuple>(kv)[0])] = py::reinterpret_borrow<py::tuple>(kv)[1];
  }
  self.attr("class_names") = names;
  // Must come last, because the reset reads class_names to seed the buckets.
  prf_reset(self);
}

std::string name_of(py::handle self, py::handle bucket) {
  py::object names = self.attr("class_names");
  if (kd::contains(names, bucket)) return kd::utf8(kd::to_str(kd::getitem(names, bucket)));
  // An id without a name is shown as its own text, so class 7 yields keys such as
  // "pixel/7/precision".
  return kd::utf8(kd::to_str(bucket));
}

void add_counts(py::handle counter_list, const kd::rasterscore::Counts& c) {
  const int64_t v[4] = {c.pred_hits, c.pred_total, c.gt_hits, c.gt_total};
  py::object cur[4];
  // All four sums are computed before the first is stored, so a failing addition leaves the list
  // as it was. They are Python additions, so totals over many images are not bound to 64 bits.
  for (int k = 0; k < 4; ++k)
    cur[k] = kd::steal(PyNumber_Add(kd::getitem(counter_list, py::int_(k)).ptr(), py::int_(v[k]).ptr()));
  for (int k = 0; k < 4; ++k)
    if (PyObject_SetItem(counter_list.ptr(), py::int_(k).ptr(), cur[k].ptr()) < 0) kd::raise_pending();
}

// Everything that can fail is read and checked first; the counters change
// only once the image has been scored.
void prf_add(py::object self, py::object preds, py::object gts, py::object size_wh) {
  py::object as_pred = module_global("as_pred"), as_gt = module_global("as_gt");
  py::object thresh = self.attr("score_thresh");
  std::vector<py::object> kept, G;
  for (py::handle x : py::reinterpret_borrow<py::iterable>(preds)) {
    py::object p = as_pred(x);
    // A score equal to the threshold is kept; a NaN float score compares false and is dropped.
    if (kd::rich_compare(p.attr("score"), thresh, Py_GE)) kept.push_back(p);
  }
  for (py::handle x : py::reinterpret_borrow<py::iterable>(gts)) G.push_back(as_gt(x));

  const int64_t r = kd::to_int64(radius_of(self));
  Canvas cv = read_canvas(size_wh, self.attr("downsample"));
  const bool per_class = kd::truth(self.attr("per_class"));
  py::dict counts = self.attr("counts");

  // What one prediction or ground-truth line needs for scoring. A line that is not drawable still
  // carries its id, so it can open a bucket although it adds no pixels.
  struct Line {
    py::object cid;
    bool drawable = false;
    bool crowd = false;
    kd::rasterscore::CanvasLine cl;
  };
  // Sized once and not resized afterwards: the buckets below keep pointers to the cl members.
  std::vector<Line> pl(kept.size()), gl(G.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    pl[i].cid = kept[i].attr("category_id");
    pl[i].drawable = read_line(kept[i].attr("points"), cv.ds, &pl[i].cl);
  }
  for (size_t j = 0; j < G.size(); ++j) {
    gl[j].cid = G[j].attr("category_id");
    gl[j].crowd = kd::truth(G[j].attr("iscrowd"));
    gl[j].drawable = read_line(G[j].attr("points"), cv.ds, &gl[j].cl);
  }

  // Buckets: ALL, then the image's ids in order of first appearance.
  py::object all = py::int_(0);
  std::vector<py::object> buckets{all};
  if (per_class) {
    // Adds an id unless an equal one is present. Ids 3, 7, 3, 0 give the buckets 0, 3, 7: the
    // second 3 is a repeat, and a line of class 0 is covered by the bucket of all classes.
    auto see = [&](const py::object& cid) {
      for (const auto& b : buckets)
        if (kd::rich_compare(b, cid, Py_EQ)) return;
      // The id becomes a dict key in the commit. Testing the hash here makes an unhashable id fail
      // before any counter has changed.
      if (PyObject_Hash(cid.ptr()) == -1) kd::raise_pending();
      buckets.push_back(cid);
    };
    for (const auto& l : pl) see(l.cid);
    for (const auto& l : gl) see(l.cid);
  }

  // Each bucket's lines are picked with the interpreter's comparisons, then
  // counted without the GIL (the lines live in C++ storage).
  using LineSet = std::vector<const kd::rasterscore::CanvasLine*>;
  std::vector<LineSet> bp(buckets.size()), bg(buckets.size()), bc(buckets.size());
  for (size_t k = 0; k < buckets.size(); ++k) {
    const py::object& b = buckets[k];
    // The first bucket takes every drawable line whatever its id; the others take only lines with
    // an equal id.
    const bool is_all = b.ptr() == all.ptr();
    for (const auto& l : pl)
      if (l.drawable && (is_all || kd::rich_compare(l.cid, b, Py_EQ))) bp[k].push_back(&l.cl);
    // Crowd lines are kept apart because they only excuse predictions: predicted pixels near one
    // count as hits, but a crowd line nobody predicted does not lower recall.
    for (const auto& l : gl)
      if (l.drawable && (is_all || kd::rich_compare(l.cid, b, Py_EQ))) (l.crowd ? bc[k] : bg[k]).push_back(&l.cl);
  }
  // One slot per bucket, allocated beforehand, so the parallel tasks write to separate elements
  // and need no lock.
  std::vector<kd::rasterscore::Counts> results(buckets.size());
  {
    // The buckets side by side on the thread pool, in one parallel region
    // per image (a lone bucket spreads its own rows over the threads).
    py::gil_scoped_release nogil;
    kd::parallel_for(0, static_cast<int64_t>(buckets.size()), 1, [&](int64_t lo, int64_t hi) {
      // Runs without the GIL, so nothing in this body may touch a Python object, not even to copy
      // a reference.
      for (int64_t k = lo; k < hi; ++k) results[k] = kd::rasterscore::bucket_counts(cv.w, cv.h, bp[k], bg[k], bc[k], r);
    });
  }

  // Commit.
  self.attr("n_images") = kd::steal(PyNumber_Add(self.attr("n_images").ptr(), py::int_(1).ptr()));
  for (size_t k = 0; k < buckets.size(); ++k) {
    // An id first met in this image has no counters yet unless class_names seeded it.
    if (!counts.contains(buckets[k])) counts[buckets[k]] = py::list(py::make_tuple(0, 0, 0, 0));
    add_counts(counts[buckets[k]], results[k]);
  }
}

// Adds one set of lines to a single bucket. Unlike prf_add it applies no score threshold and
// leaves n_images unchanged.
void prf_accumulate(py::object self, py::object bucket, py::object pred_lines, py::object gt_lines, py::object crowd_lines,
                    py::object size_wh) {
  Canvas cv = read_canvas(size_wh, self.attr("downsample"));
  std::vector<kd::rasterscore::CanvasLine> p = read_lines(pred_lines, cv.ds), g = read_lines(gt_lines, cv.ds),
                                   c = read_lines(crowd_lines, cv.ds);
  const int64_t r = kd::to_int64(radius_of(self));
  kd::rasterscore::Counts res;
  {
    // The pointer lists are built from p, g and c, which stay alive until the count is done.
    const auto pp = ptrs(p), gp = ptrs(g), cp = ptrs(c);
    py::gil_scoped_release nogil;
    res = kd::rasterscore::bucket_counts(cv.w, cv.h, pp, gp, cp, r);
  }
  // The bucket must already be a key of counts, since nothing here creates it.
  add_counts(kd::getitem(self.attr("counts"), bucket), res);
}

py::dict prf_summarize(py::object self) {
  py::object counts = self.attr("counts");
  py::dict out;
  // Writes the three values of one bucket. Counters [8, 10, 6, 12] mean precision from 8 of 10
  // predicted pixels and recall from 6 of 12 ground-truth pixels; F1 is then computed from those
  // two.
  auto emit = [&](const std::string& prefix, py::handle key) {
    py::object c = kd::getitem(counts, key);
    const double p = ratio(kd::getitem(c, py::int_(0)), kd::getitem(c, py::int_(1)));
    const double r = ratio(kd::getitem(c, py::int_(2)), kd::getitem(c, py::int_(3)));
    out[py::str(prefix + "precision")] = py::float_(p);
    out[py::str(prefix + "recall")] = py::float_(r);
    out[py::str(prefix + "f1")] = py::float_(kd::metrics::f1(p, r));
  };
  emit("pixel/", py::int_(0));
  if (kd::truth(self.attr("per_class"))) {
    // Key 0 is left out because it was emitted above without a class name. Sorting makes the order
    // independent of which image brought a class first, and needs ids that compare with each
    // other, so mixing text and integer ids raises an error.
    py::list ids;
    for (py::handle k : py::reinterpret_borrow<py::iterable>(counts))
      if (!kd::rich_compare(k, py::int_(0), Py_EQ)) ids.append(k);
    py::object sorted_ids = kd::import_attr("builtins", "sorted")(ids);
    for (py::handle k : sorted_ids) emit("pixel/" + name_of(self, k) + "/", k);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() = "Buffered pixel precision, recall and F1 of polylines (OpenCV drawing and dilation).";
  module_global.bind(m);

  m.attr("Sequence") = py::module_::import("collections.abc").attr("Sequence");
  m.attr("np") = py::module_::import("numpy");
  py::module_ tg = py::module_::import("kelvor_dravik.evaluation.tracegrade");
  // as_gt and as_pred have to be attributes of this module, because prf_add finds them through
  // module_global.
  for (const char* name : {"GTLine", "PredLine", "as_gt", "as_pred"}) m.attr(name) = tg.attr(name);
  m.attr("ALL") = py::int_(0);

  m.def("rasterize_lines_mask", &rasterize_lines_mask, py::arg("lines"), py::arg("size_wh"), py::arg("downsample") = 1,
        "The lines drawn one pixel thick (value 1) on a uint8 canvas of ceil(size / downsample).");
  m.def("dilate_mask", &dilate_mask, py::arg("mask"), py::arg("radius"),
        "The mask dilated by an elliptical element of size 2 * radius + 1; the mask itself when radius <= 0.");
  m.def("_ratio", &ratio, py::arg("num"), py::arg("den"));
  m.def("_f1", [](py::object p, py::object r) { return kd::metrics::f1(kd::to_float(p), kd::to_float(r)); }, py::arg("p"), py::arg("r"));

  py::object cls = kd::make_class(
      m, "PixelPRF",
      "PixelPRF(tol_px=5.0, score_thresh=0.3, downsample=1, per_class=True, class_names=None)\n\n"
      "Buffered pixel precision, recall and F1, class-agnostic and per class, summed over images.");
  kd::def_method(cls, "__init__", &prf_init, py::arg("tol_px") = 5.0, py::arg("score_thresh") = 0.3, py::arg("downsample") = 1,
                 py::arg("per_class") = true, py::arg("class_names") = py::none());
  // Computed at each read from tol_px and downsample, so it cannot drift from the radius used in
  // scoring.
  kd::def_property_readonly(cls, "radius", [](py::object self) { return radius_of(self); },
                            "Dilation radius in canvas pixels: round(tol_px / downsample).");
  kd::def_method(cls, "reset", &prf_reset);
  kd::def_method(cls, "add", &prf_add, py::arg("preds"), py::arg("gts"), py::arg("size_wh"));
  kd::def_method(cls, "_accumulate", &prf_accumulate, py::arg("bucket"), py::arg("pred_lines"), py::arg("gt_lines"),
                 py::arg("crowd_lines"), py::arg("size_wh"));
  kd::def_method(cls, "_name", [](py::object self, py::object bucket) { return name_of(self, bucket); }, py::arg("bucket"));
  kd::def_method(cls, "summarize", &prf_summarize);

  m.def(
      "pixel_prf",
      [](py::object preds, py::object gts, py::object size_wh, py::object tol_px, py::object score_thresh,
         py::object downsample, py::object per_class, py::object class_names) {
        // Each call builds its own accumulator, so nothing carries over between calls. The class
        // is looked up at call time, which is why this function can be registered like any other.
        py::object acc = module_global("PixelPRF")(py::arg("tol_px") = tol_px, py::arg("score_thresh") = score_thresh,
                                              py::arg("downsample") = downsample, py::arg("per_class") = per_class,
                                              py::arg("class_names") = class_names);
        acc.attr("add")(preds, gts, size_wh);
        return acc.attr("summarize")();
      },
      py::arg("preds"), py::arg("gts"), py::arg("size_wh"), py::arg("tol_px") = 5.0, py::arg("score_thresh") = 0.3,
      py::arg("downsample") = 1, py::arg("per_class") = true, py::arg("class_names") = py::none(),
      "The pixel metric table of one image.");
}
