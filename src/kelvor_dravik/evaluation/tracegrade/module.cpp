// kelvor_dravik.evaluation.tracegrade: polyline Chamfer average precision.
//
// The records and the evaluator are ordinary Python classes whose state is
// plain dicts and lists on the instance.  This file converts: the stacks and
// checks of the distance matrix are in chamfer.cpp, the curve and the AP in
// prcurve.cpp, the matching of an image, the summary and the metric table in
// evaluate.cpp; the binding hands the kernels plain arrays, answers their
// questions (class equality, resampling, TP quality) through the geometry
// names looked up in this module's namespace at each call, and writes the
// results back into the evaluator's dicts in one pass.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "chamfer.h"
#include "evaluate.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/metrics.h"
#include "kd/numfmt.h"
#include "kd/pyclass.h"
#include "kd/pyglue.h"
#include "kd/pyobj.h"
#include "prcurve.h"

namespace py = pybind11;
namespace tg = kd::tracegrade;
using Arr = py::array_t<double, py::array::c_style | py::array::forcecast>;

namespace {

// Module namespace and record classes, kept for the life of the process (the
// module is never unloaded); deliberately never released.
kd::ModuleNamespace module_global;  // the module's globals, read at each use
PyObject* g_pred_cls = nullptr;
PyObject* g_gt_cls = nullptr;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Py_ssize_t length(py::handle o) {
  Py_ssize_t n = PyObject_Length(o.ptr());
  if (n < 0) kd::raise_pending();
  return n;
}

bool equal(py::handle a, py::handle b) { return kd::rich_compare(a, b, Py_EQ); }

std::vector<py::object> iterate(py::handle seq) {
  std::vector<py::object> out;
  for (py::handle h : py::reinterpret_borrow<py::iterable>(seq)) out.push_back(py::reinterpret_borrow<py::object>(h));
  return out;
}

std::vector<double> float_list(py::handle seq) {
  std::vector<double> v;
  for (py::handle x : py::reinterpret_borrow<py::iterable>(seq)) v.push_back(kd::to_float(x));
  return v;
}

std::vector<uint8_t> truth_list(py::handle seq) {
  std::vector<uint8_t> v;
  for (py::handle x : py::reinterpret_borrow<py::iterable>(seq)) v.push_back(kd::truth(x));
  return v;
}

py::float_ pyfloat(double x) { return py::float_(x); }

std::vector<size_t> shape_of(const Arr& a) { return std::vector<size_t>(a.shape(), a.shape() + a.ndim()); }

// A flat float64 view of any array-like.
Arr flat(py::handle v) { return Arr(py::reinterpret_borrow<py::object>(v)); }

// ------------------------------------------------------------- records

void pred_post_init(py::handle self) {
  py::object as_points = module_global("as_points");
  self.attr("points") = as_points(self.attr("points"));
  self.attr("category_id") = kd::to_int(self.attr("category_id"));
  self.attr("score") = pyfloat(kd::to_float(self.attr("score")));
}

void gt_post_init(py::handle self) {
  py::object as_points = module_global("as_points");
  self.attr("points") = as_points(self.attr("points"));
  self.attr("category_id") = kd::to_int(self.attr("category_id"));
  self.attr("iscrowd") = py::bool_(kd::truth(self.attr("iscrowd")));
}

bool is_instance(py::handle x, PyObject* cls) {
  int r = PyObject_IsInstance(x.ptr(), cls);
  if (r < 0) kd::raise_pending();
  return r != 0;
}

py::object as_pred(py::handle x) {
  if (is_instance(x, g_pred_cls)) return py::reinterpret_borrow<py::object>(x);
  py::object score = kd::attr_or(x, "score");
  py::object points = x.attr("points");
  py::object cid = x.attr("category_id");
  if (!score || score.is_none()) score = pyfloat(1.0);
  return kd::record_new(g_pred_cls, {points, cid, score});
}

py::object as_gt(py::handle x) {
  if (is_instance(x, g_gt_cls)) return py::reinterpret_borrow<py::object>(x);
  py::object points = x.attr("points");
  py::object cid = x.attr("category_id");
  py::object crowd = kd::attr_or(x, "iscrowd");
  bool is_crowd = crowd ? kd::truth(crowd) : false;
  return kd::record_new(g_gt_cls, {points, cid, py::bool_(is_crowd)});
}

// ------------------------------------------------------- dense stacks

// Every line resampled with the geometry module's resample_dense, as
// float64 arrays (kept alive here) and their blocks.
struct Resampled {
  std::vector<Arr> keep;
  std::vector<tg::Block> blocks;
};

Resampled resample_all(const std::vector<py::object>& lines, py::handle n_samples) {
  Resampled r;
  py::object resample = module_global("resample_dense");
  for (const auto& line : lines) {
    PyObject* args[2] = {line.ptr(), n_samples.ptr()};
    r.keep.push_back(Arr(kd::steal(PyObject_Vectorcall(resample.ptr(), args, 2, nullptr))));
  }
  // An array returned earlier may be the caller's own and may have been
  // resized or reshaped by a later call: its data and shape are read only
  // once no more Python code runs.
  for (const Arr& a : r.keep) r.blocks.push_back({a.data(), shape_of(a)});
  return r;
}

// The stack of no lines: (0, n_samples, 2), made as an array so that a
// size NumPy refuses is refused here too.
Arr empty_stack(py::handle n_samples) {
  return Arr({py::ssize_t{0}, static_cast<py::ssize_t>(kd::to_int64(n_samples)), py::ssize_t{2}});
}

// Every line resampled and stacked, (L, n_samples, 2) when resample_dense
// keeps its contract.
tg::Stack dense_lines(const std::vector<py::object>& lines, py::handle n_samples) {
  tg::Stack s;
  if (lines.empty()) {
    s.shape = shape_of(empty_stack(n_samples));
    return s;
  }
  const Resampled r = resample_all(lines, n_samples);
  s.shape = tg::stacked_shape(r.blocks);
  size_t total = 0;
  for (const Arr& a : r.keep) total += static_cast<size_t>(a.size());
  s.xy.resize(total);
  tg::stack_blocks(r.blocks, s.xy.data());
  return s;
}

// The same stack as a new float64 array.
Arr dense_stack_impl(const std::vector<py::object>& lines, py::handle n_samples) {
  const tg::Stack s = dense_lines(lines, n_samples);
  Arr out(std::vector<py::ssize_t>(s.shape.begin(), s.shape.end()));
  std::copy(s.xy.begin(), s.xy.end(), out.mutable_data());
  return out;
}

// The lines of `obj`, collected once: an array stack is one object, any other
// sequence is copied into a list of strong references (its length and its
// iteration may disagree, or it may change while its items are converted).
struct LineSource {
  py::object stack;               // a (L, S, 2) array, or none
  std::vector<py::object> items;  // otherwise the lines themselves
  size_t size() const { return stack ? static_cast<size_t>(py::array(stack).shape(0)) : items.size(); }
};

LineSource collect_lines(py::handle obj) {
  LineSource src;
  if (py::isinstance<py::array>(obj)) {
    Arr a(py::reinterpret_borrow<py::object>(obj));
    tg::check_stack(shape_of(a));
    src.stack = std::move(a);
    return src;
  }
  length(obj);  // a collection with a length, not a one-shot iterator
  py::list copy = kd::steal(PySequence_List(obj.ptr()));
  for (py::handle h : copy) src.items.push_back(py::reinterpret_borrow<py::object>(h));
  return src;
}

// The arrays of a line source, converted one by one (each line's shape
// checked as it comes); views_of takes their data only after every
// conversion of the call, since converting one object may run Python code
// that resizes or reshapes an array converted before it.
struct Lines {
  std::vector<Arr> keep;
  bool stack = false;
};

Lines convert_lines(const LineSource& src) {
  Lines out;
  if (src.stack) {
    out.stack = true;
    out.keep.push_back(Arr(src.stack));
    return out;
  }
  for (const py::object& h : src.items) {
    Arr a(h);
    tg::line_view(a.data(), shape_of(a));
    out.keep.push_back(std::move(a));
  }
  return out;
}

// Runs no Python code; the shapes are checked again as they are now.
std::vector<tg::LineView> views_of(const Lines& l) {
  if (l.stack) {
    const std::vector<size_t> shape = shape_of(l.keep[0]);
    tg::check_stack(shape);
    return tg::stack_views(l.keep[0].data(), shape);
  }
  std::vector<tg::LineView> out;
  for (const Arr& a : l.keep) out.push_back(tg::line_view(a.data(), shape_of(a)));
  return out;
}

// The distance matrix; its shape comes from the lines collected, never from
// a separate len().
Arr chamfer_impl(py::handle a, py::handle b) {
  const LineSource sa = collect_lines(a), sb = collect_lines(b);
  const size_t P = sa.size(), G = sb.size();
  Arr out({static_cast<py::ssize_t>(P), static_cast<py::ssize_t>(G)});
  std::fill(out.mutable_data(), out.mutable_data() + out.size(), 0.0);
  if (P == 0 || G == 0) return out;
  const Lines la = convert_lines(sa), lb = convert_lines(sb);
  const std::vector<tg::LineView> va = views_of(la), vb = views_of(lb);
  if (va.size() != P || vb.size() != G) kd::raise_runtime_error("chamfer_matrix: line count changed");
  tg::chamfer_matrix(va.data(), P, vb.data(), G, out.mutable_data());
  return out;
}

// ------------------------------------------------------ evaluator state

struct Config {
  std::vector<py::object> thr_objs;  // the floats of `thresholds`
  std::vector<double> thr;
  py::object n_samples, frechet_samples;
};

Config read_config(py::handle self) {
  Config cfg;
  py::object thresholds = self.attr("thresholds");
  cfg.thr_objs = iterate(thresholds);
  for (auto& t : cfg.thr_objs) cfg.thr.push_back(kd::to_float(t));
  if (cfg.thr.empty()) kd::raise_value_error("at least one threshold is required");
  cfg.n_samples = self.attr("n_samples");
  cfg.frechet_samples = self.attr("frechet_samples");
  return cfg;
}

// The lines of one call: their vertex arrays and category ids as given, and
// what the kernels read of them.
struct PyLines {
  std::vector<py::object> pred_pts, gt_pts, pred_cid, gt_cid;
  tg::ImageLines plain;
};

void add_pred(PyLines& l, py::handle p) {
  l.pred_pts.push_back(p.attr("points"));
  l.plain.pred_pts.push_back(length(l.pred_pts.back()) > 0);
  l.plain.score.push_back(kd::to_float(p.attr("score")));
}

// The crowd flag is the caller's to add.
void add_gt(PyLines& l, py::handle g) {
  l.gt_pts.push_back(g.attr("points"));
  l.plain.gt_pts.push_back(length(l.gt_pts.back()) > 0);
}

// Endpoint error and Frechet distance of one TP pair, in pixels.
void raw_quality(py::handle pred_pts, py::handle gt_pts, py::handle frechet_samples, double* endpoint, double* frechet) {
  py::object ep = module_global("endpoint_error");
  py::object fr = module_global("frechet_dir_invariant");
  *endpoint = kd::to_float(ep(pred_pts, gt_pts));
  *frechet = kd::to_float(fr(pred_pts, gt_pts, py::arg("n_samples") = frechet_samples));
}

// The kernels' questions, answered with the module's geometry names.
class PyHooks final : public tg::ImageHooks {
 public:
  PyHooks(const PyLines& lines, const std::vector<py::object>& classes, const Config& cfg)
      : lines_(lines), classes_(classes), cfg_(cfg) {}
  bool in_class(tg::Side side, size_t line, size_t cls) override {
    return equal((side == tg::Side::pred ? lines_.pred_cid : lines_.gt_cid)[line], classes_[cls]);
  }
  tg::Stack dense(tg::Side side, const std::vector<size_t>& idx) override {
    const std::vector<py::object>& pts = side == tg::Side::pred ? lines_.pred_pts : lines_.gt_pts;
    std::vector<py::object> sel;
    for (size_t k : idx) sel.push_back(pts[k]);
    return dense_lines(sel, cfg_.n_samples);
  }
  void quality(size_t pred, size_t gt, double* endpoint, double* frechet) override {
    raw_quality(lines_.pred_pts[pred], lines_.gt_pts[gt], cfg_.frechet_samples, endpoint, frechet);
  }

 private:
  const PyLines& lines_;
  const std::vector<py::object>& classes_;
  const Config& cfg_;
};

void append_all(py::handle list, const std::vector<double>& v) {
  for (double x : v)
    if (PyList_Append(list.ptr(), pyfloat(x).ptr()) < 0) kd::raise_pending();
}

// Appends the records to the evaluator's lists.  Every list and count is
// looked up first, so a missing key changes nothing.
void commit(py::handle self, const std::vector<py::object>& classes, const Config& cfg, const tg::ImageRecords& recs,
            bool whole_image) {
  py::object scores = self.attr("_scores"), tps = self.attr("_tps"), dists = self.attr("_tp_dist");
  py::object endpoint = self.attr("_endpoint"), frechet = self.attr("_frechet");
  struct Slot {
    py::object s, tp, d;
  };
  std::vector<Slot> slots;
  std::vector<std::pair<py::object, py::object>> quality;
  for (size_t ci = 0; ci < classes.size(); ++ci) {
    for (size_t ti = 0; ti < cfg.thr_objs.size(); ++ti) {
      py::tuple key = py::make_tuple(classes[ci], cfg.thr_objs[ti]);
      slots.push_back({kd::getitem(scores, key), kd::getitem(tps, key), kd::getitem(dists, key)});
    }
    quality.emplace_back(kd::getitem(endpoint, classes[ci]), kd::getitem(frechet, classes[ci]));
  }
  py::object n_gt, n_pred, n_images;
  std::vector<py::object> new_gt, new_pred;
  if (whole_image) {
    n_gt = self.attr("n_gt");
    n_pred = self.attr("n_pred");
    for (size_t ci = 0; ci < classes.size(); ++ci) {
      new_gt.push_back(kd::steal(PyNumber_Add(kd::getitem(n_gt, classes[ci]).ptr(), py::int_(recs.n_gt[ci]).ptr())));
      new_pred.push_back(kd::steal(PyNumber_Add(kd::getitem(n_pred, classes[ci]).ptr(), py::int_(recs.n_pred[ci]).ptr())));
    }
    n_images = kd::steal(PyNumber_Add(self.attr("n_images").ptr(), py::int_(1).ptr()));
  }
  // From here on only appends and assignments.
  if (whole_image) {
    self.attr("n_images") = n_images;
    for (size_t ci = 0; ci < classes.size(); ++ci) {
      if (PyObject_SetItem(n_gt.ptr(), classes[ci].ptr(), new_gt[ci].ptr()) < 0) kd::raise_pending();
      if (PyObject_SetItem(n_pred.ptr(), classes[ci].ptr(), new_pred[ci].ptr()) < 0) kd::raise_pending();
    }
  }
  for (size_t k = 0; k < slots.size(); ++k) {
    append_all(slots[k].s, recs.recs[k].scores);
    for (uint8_t f : recs.recs[k].tps)
      if (PyList_Append(slots[k].tp.ptr(), f ? Py_True : Py_False) < 0) kd::raise_pending();
    append_all(slots[k].d, recs.recs[k].dists);
  }
  for (size_t ci = 0; ci < classes.size(); ++ci) {
    append_all(quality[ci].first, recs.endpoint[ci]);
    append_all(quality[ci].second, recs.frechet[ci]);
  }
}

double checked_scale(py::handle px_to_unit) {
  const double s = kd::to_float(px_to_unit);
  if (!std::isfinite(s) || !(s > 0.0))
    kd::raise_value_error("px_to_unit must be a positive finite scale, got " + kd::float_repr(s));
  return s;
}

// ------------------------------------------------------- evaluator methods

void evaluator_reset(py::object self) {
  std::vector<py::object> classes = iterate(self.attr("class_ids"));
  std::vector<py::object> thr = iterate(self.attr("thresholds"));
  py::dict n_gt, n_pred, scores, tps, dists, endpoint, frechet;
  for (auto& c : classes) {
    n_gt[c] = py::int_(0);
    n_pred[c] = py::int_(0);
  }
  for (auto& c : classes)
    for (auto& t : thr) {
      py::tuple key = py::make_tuple(c, t);
      scores[key] = py::list();
      tps[key] = py::list();
      dists[key] = py::list();
    }
  for (auto& c : classes) {
    endpoint[c] = py::list();
    frechet[c] = py::list();
  }
  self.attr("n_images") = py::int_(0);
  self.attr("n_gt") = n_gt;
  self.attr("n_pred") = n_pred;
  self.attr("_scores") = scores;
  self.attr("_tps") = tps;
  self.attr("_tp_dist") = dists;
  self.attr("_endpoint") = endpoint;
  self.attr("_frechet") = frechet;
}

void evaluator_init(py::object self, py::object labelspace, py::object thresholds, py::object unit, py::object n_samples,
                    py::object score_thresh, py::object frechet_samples) {
  if (!equal(unit, py::str("px")) && !equal(unit, py::str("m")))
    kd::raise_value_error("unit must be 'px' or 'm', got " + kd::repr_text(unit));
  std::vector<py::object> given = iterate(thresholds);
  if (given.empty()) kd::raise_value_error("at least one threshold is required");
  std::vector<double> thr;
  for (auto& t : given) thr.push_back(kd::to_float(t));
  const std::vector<double> uniq = tg::threshold_set(std::move(thr));
  py::tuple thr_tuple(uniq.size());
  for (size_t i = 0; i < uniq.size(); ++i) thr_tuple[i] = pyfloat(uniq[i]);

  self.attr("labelspace") = labelspace;
  self.attr("thresholds") = thr_tuple;
  self.attr("unit") = unit;
  py::object ns = kd::to_int(n_samples);
  self.attr("n_samples") = ns;
  self.attr("score_thresh") = pyfloat(kd::to_float(score_thresh));
  self.attr("frechet_samples") = frechet_samples.is_none() ? ns : kd::to_int(frechet_samples);
  py::list ids;
  for (py::handle spec : labelspace.attr("classes")) ids.append(spec.attr("id"));
  self.attr("class_ids") = ids;
  evaluator_reset(self);
}

void evaluator_add_image(py::object self, py::object /*image_id*/, py::object preds, py::object gts, py::object px_to_unit) {
  std::vector<py::object> P, G;
  for (py::handle x : py::reinterpret_borrow<py::iterable>(preds)) P.push_back(as_pred(x));
  for (py::handle x : py::reinterpret_borrow<py::iterable>(gts)) G.push_back(as_gt(x));
  const double scale = checked_scale(px_to_unit);

  std::vector<py::object> classes = iterate(self.attr("class_ids"));
  Config cfg = read_config(self);
  PyLines lines;
  for (auto& p : P) {
    lines.pred_cid.push_back(p.attr("category_id"));
    add_pred(lines, p);
  }
  for (auto& g : G) {
    lines.gt_cid.push_back(g.attr("category_id"));
    add_gt(lines, g);
    lines.plain.crowd.push_back(kd::truth(g.attr("iscrowd")));
  }
  PyHooks hooks(lines, classes, cfg);
  commit(self, classes, cfg, tg::match_image(lines.plain, classes.size(), cfg.thr, scale, hooks), true);
}

void evaluator_match_class(py::object self, py::object c, py::object pc, py::object gc, py::object cc, py::object px_to_unit) {
  const double scale = kd::to_float(px_to_unit);
  Config cfg = read_config(self);
  PyLines lines;
  tg::ClassLines cls;
  for (py::handle x : py::reinterpret_borrow<py::iterable>(pc)) {
    cls.pred.push_back(lines.pred_pts.size());
    add_pred(lines, x);
  }
  for (py::handle x : py::reinterpret_borrow<py::iterable>(gc)) {
    cls.gt.push_back(lines.gt_pts.size());
    add_gt(lines, x);
    lines.plain.crowd.push_back(0);
  }
  for (py::handle x : py::reinterpret_borrow<py::iterable>(cc)) {
    cls.crowd.push_back(lines.gt_pts.size());
    add_gt(lines, x);
    lines.plain.crowd.push_back(1);
  }
  tg::ImageRecords recs(1, cfg.thr.size());
  if (!cls.pred.empty()) {
    const std::vector<py::object> no_classes;  // the lines are of class `c` already
    PyHooks hooks(lines, no_classes, cfg);
    tg::match_lines(lines.plain, cls, cfg.thr, scale, hooks, 0, &recs);
  }
  commit(self, {c}, cfg, recs, false);
}

void evaluator_record_tp_quality(py::object self, py::object c, py::object pred_pts, py::object gt_pts, py::object px_to_unit) {
  const double scale = kd::to_float(px_to_unit);
  double ep = 0.0, fr = 0.0;
  raw_quality(pred_pts, gt_pts, self.attr("frechet_samples"), &ep, &fr);
  py::object e = kd::getitem(self.attr("_endpoint"), c), f = kd::getitem(self.attr("_frechet"), c);
  append_all(e, {ep * scale});
  append_all(f, {fr * scale});
}

py::dict evaluator_stats(py::object self, py::object category_id, py::object threshold) {
  py::tuple key = py::make_tuple(kd::to_int(category_id), pyfloat(kd::to_float(threshold)));
  const std::vector<uint8_t> tps = truth_list(kd::getitem(self.attr("_tps"), key));
  const int64_t n_tp = std::count(tps.begin(), tps.end(), uint8_t{1});
  py::dict out;
  out["n_gt"] = kd::to_int(kd::getitem(self.attr("n_gt"), key[0]));
  out["n_pred"] = kd::to_int(kd::getitem(self.attr("n_pred"), key[0]));
  out["n_tp"] = py::int_(n_tp);
  out["n_fp"] = py::int_(static_cast<int64_t>(tps.size()) - n_tp);
  return out;
}

std::string class_name(py::handle ls, py::handle c) { return kd::utf8(kd::to_str(ls.attr("spec")(c).attr("name"))); }

py::dict evaluator_summarize(py::object self) {
  py::object ls = self.attr("labelspace");
  std::vector<py::object> classes = iterate(self.attr("class_ids"));
  Config cfg = read_config(self);
  const double score_thresh = kd::to_float(self.attr("score_thresh"));
  py::object scores_d = self.attr("_scores"), tps_d = self.attr("_tps"), dist_d = self.attr("_tp_dist");
  py::object n_gt_d = self.attr("n_gt"), n_pred_d = self.attr("n_pred");
  const size_t nc = classes.size(), nt = cfg.thr.size();

  // The evaluator's records as plain vectors.
  std::vector<tg::ClassState> state(nc);
  for (size_t ci = 0; ci < nc; ++ci) {
    tg::ClassState& c = state[ci];
    c.n_gt = kd::to_int64(kd::getitem(n_gt_d, classes[ci]));
    for (size_t ti = 0; ti < nt; ++ti) {
      py::tuple key = py::make_tuple(classes[ci], cfg.thr_objs[ti]);
      c.scores.push_back(float_list(kd::getitem(scores_d, key)));
      c.tps.push_back(truth_list(kd::getitem(tps_d, key)));
      if (c.tps.back().size() < c.scores.back().size())
        kd::raise_value_error("tracegrade: score and TP records differ in length");
    }
  }
  py::object t_mid = cfg.thr_objs[nt / 2];
  py::object ep_d = self.attr("_endpoint"), fr_d = self.attr("_frechet");
  for (size_t ci = 0; ci < nc; ++ci) state[ci].mid_dists = float_list(kd::getitem(dist_d, py::make_tuple(classes[ci], t_mid)));
  for (size_t ci = 0; ci < nc; ++ci) {
    state[ci].endpoint = float_list(kd::getitem(ep_d, classes[ci]));
    state[ci].frechet = float_list(kd::getitem(fr_d, classes[ci]));
  }
  // The label space is asked for the names of the AP rows, then for those of
  // the count rows.
  tg::TableLabels labels;
  for (size_t ci = 0; ci < nc; ++ci) labels.ap_names.push_back(class_name(ls, classes[ci]));
  for (size_t ci = 0; ci < nc; ++ci) {
    labels.count_names.push_back(class_name(ls, classes[ci]));
    labels.n_gt.push_back(kd::to_float(kd::getitem(n_gt_d, classes[ci])));
    labels.n_pred.push_back(kd::to_float(kd::getitem(n_pred_d, classes[ci])));
  }
  labels.n_images = kd::to_float(self.attr("n_images"));

  py::dict out;
  for (const auto& [key, value] : tg::metric_table(state, cfg.thr, score_thresh, labels)) out[py::str(key)] = pyfloat(value);
  return out;
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() = "Polyline Chamfer average precision: evaluation records, Chamfer distances, AP and the evaluator.";
  module_global.bind(m);

  // Set-up order: imports, the recall grid, the records, the functions, the
  // evaluator.
  m.attr("np") = py::module_::import("numpy");
  py::module_ geometry = py::module_::import("kelvor_dravik.geometry");
  for (const char* name : {"as_points", "endpoint_error", "frechet_dir_invariant", "resample_dense"})
    m.attr(name) = geometry.attr(name);
  m.attr("LabelSpace") = py::module_::import("kelvor_dravik.labelspace").attr("LabelSpace");

  {
    Arr grid(static_cast<py::ssize_t>(tg::kGridSize));
    for (size_t k = 0; k < tg::kGridSize; ++k) grid.mutable_data()[k] = tg::recall_grid(k);
    m.attr("RECALL_GRID") = grid;
  }

  kd::RecordOptions pred_opts;
  pred_opts.post_init = pred_post_init;
  pred_opts.doc = "PredLine(points, category_id, score): one predicted polyline (n x 2 float64 pixels).";
  g_pred_cls = kd::make_record(m, "PredLine", {kd::required("points"), kd::required("category_id"), kd::required("score")},
                               pred_opts).release().ptr();
  kd::RecordOptions gt_opts;
  gt_opts.post_init = gt_post_init;
  gt_opts.doc = "GTLine(points, category_id, iscrowd=False): one ground-truth polyline (n x 2 float64 pixels).";
  g_gt_cls = kd::make_record(m, "GTLine",
                             {kd::required("points"), kd::required("category_id"), kd::with_default("iscrowd", py::bool_(false))},
                             gt_opts).release().ptr();

  m.def("as_pred", [](py::object x) { return as_pred(x); }, py::arg("x"),
        "A PredLine from any object with points and category_id (score 1.0 when missing or None).");
  m.def("as_gt", [](py::object x) { return as_gt(x); }, py::arg("x"),
        "A GTLine from any object with points and category_id (not crowd when iscrowd is missing).");
  m.def(
      "preds_from_annotations",
      [](py::object anns) {
        py::list out;
        for (py::handle x : py::reinterpret_borrow<py::iterable>(anns)) out.append(as_pred(x));
        return out;
      },
      py::arg("anns"));
  m.def(
      "gts_from_annotations",
      [](py::object anns) {
        py::list out;
        for (py::handle x : py::reinterpret_borrow<py::iterable>(anns)) out.append(as_gt(x));
        return out;
      },
      py::arg("anns"));
  m.def("format_threshold", [](py::object t) { return tg::format_threshold(kd::to_float(t)); }, py::arg("t"),
        "The threshold as written inside metric keys (%g: 5.0 -> '5', 0.5 -> '0.5').");
  m.def(
      "dense_stack",
      [](py::object lines, py::object n_samples) {
        length(lines);  // a collection with a length, not a one-shot iterator
        return dense_stack_impl(iterate(lines), n_samples);
      },
      py::arg("lines"), py::arg("n_samples"), "Every line resampled by arc length to n_samples vertices, stacked (L, n_samples, 2).");
  m.def("chamfer_matrix", [](py::object a, py::object b) { return chamfer_impl(a, b); }, py::arg("a"), py::arg("b"),
        "Symmetric mean Chamfer distances (P, G) between two line stacks.");
  m.def(
      "pr_curve",
      [](py::object scores, py::object tps, py::object n_gt) {
        Arr s = flat(scores);
        py::array_t<bool, py::array::c_style | py::array::forcecast> f(tps);
        if (s.size() == 0) return py::make_tuple(Arr(py::ssize_t{0}), Arr(py::ssize_t{0}));
        tg::check_flags(s.data(), static_cast<size_t>(s.size()), static_cast<size_t>(f.size()));
        const double g = (n_gt > py::int_(0)) ? kd::to_float(n_gt) : 0.0;
        // n_gt's comparison and conversion may have changed the arrays (they
        // can be the caller's own): sizes and data are read from here on,
        // where no Python code runs.
        const size_t n = static_cast<size_t>(s.size());
        tg::check_flags(s.data(), n, static_cast<size_t>(f.size()));
        Arr precision(static_cast<py::ssize_t>(n)), recall(static_cast<py::ssize_t>(n));
        std::vector<uint8_t> flags(n);
        for (size_t i = 0; i < n; ++i) flags[i] = f.data()[i] ? 1 : 0;
        tg::pr_curve(s.data(), flags.data(), n, g, precision.mutable_data(), recall.mutable_data());
        return py::make_tuple(precision, recall);
      },
      py::arg("scores"), py::arg("tps"), py::arg("n_gt"));
  m.def(
      "interpolated_ap",
      [](py::object precision, py::object recall) {
        const int64_t size = kd::to_int64(precision.attr("size"));
        if (size == 0) return 0.0;
        Arr p = flat(precision), r = flat(recall);
        return tg::interpolated_ap(p.data(), static_cast<size_t>(p.size()), r.data(), static_cast<size_t>(r.size()));
      },
      py::arg("precision"), py::arg("recall"), "101-point interpolated average precision (0.0 for an empty curve).");
  m.def(
      "_nanmean",
      [](py::object values) {
        if (length(values) == 0) return kNaN;
        Arr a = flat(values);
        return tg::mean_of(a.data(), static_cast<size_t>(a.size()));
      },
      py::arg("values"));
  m.def(
      "_nanmedian",
      [](py::object values) {
        if (length(values) == 0) return kNaN;
        Arr a = flat(values);
        return tg::median_of(a.data(), static_cast<size_t>(a.size()));
      },
      py::arg("values"));
  m.def(
      "_prf",
      [](py::object tp, py::object fp, py::object n_gt) {
        // The counts are compared and divided as the objects they are.
        py::object zero = py::int_(0);
        py::object denom = kd::steal(PyNumber_Add(tp.ptr(), fp.ptr()));
        double p = kNaN, r = kNaN;
        if (kd::rich_compare(denom, zero, Py_GT)) p = kd::to_float(kd::steal(PyNumber_TrueDivide(tp.ptr(), denom.ptr())));
        if (kd::rich_compare(n_gt, zero, Py_GT)) r = kd::to_float(kd::steal(PyNumber_TrueDivide(tp.ptr(), n_gt.ptr())));
        return py::make_tuple(p, r, kd::metrics::f1(p, r));
      },
      py::arg("tp"), py::arg("fp"), py::arg("n_gt"));

  py::object cls = kd::make_class(
      m, "TracegradeEvaluator",
      "TracegradeEvaluator(labelspace, thresholds=(5.0, 10.0, 20.0), unit='px', n_samples=100, score_thresh=0.3, "
      "frechet_samples=None)\n\nPolyline Chamfer AP over a label space, accumulated image by image.");
  kd::def_method(cls, "__init__", &evaluator_init, py::arg("labelspace"), py::arg("thresholds") = py::make_tuple(5.0, 10.0, 20.0),
                 py::arg("unit") = "px", py::arg("n_samples") = 100, py::arg("score_thresh") = 0.3,
                 py::arg("frechet_samples") = py::none());
  kd::def_property_readonly(cls, "middle_threshold", [](py::object self) {
    py::object t = self.attr("thresholds");
    return kd::getitem(t, py::int_(length(t) / 2));
  }, "The threshold at index len(thresholds) // 2.");
  kd::def_method(cls, "reset", &evaluator_reset);
  kd::def_method(cls, "add_image", &evaluator_add_image, py::arg("image_id"), py::arg("preds"), py::arg("gts"),
                 py::arg("px_to_unit") = 1.0);
  kd::def_method(cls, "_match_class", &evaluator_match_class, py::arg("c"), py::arg("pc"), py::arg("gc"), py::arg("cc"),
                 py::arg("px_to_unit"));
  kd::def_method(cls, "_record_tp_quality", &evaluator_record_tp_quality, py::arg("c"), py::arg("pred_pts"),
                 py::arg("gt_pts"), py::arg("px_to_unit"));
  kd::def_method(cls, "stats", &evaluator_stats, py::arg("category_id"), py::arg("threshold"));
  kd::def_method(cls, "summarize", &evaluator_summarize);
}
