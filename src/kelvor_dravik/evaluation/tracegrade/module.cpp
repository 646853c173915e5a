// kelvor_dravik.evaluation.tracegrade: polyline Chamfer average precision.
//
// The records and the evaluator are ordinary Python classes whose state is
// plain dicts and lists on the instance; the distance matrix, the matching,
// the precision-recall curve and the AP run here in C++ (chamfer.cpp,
// prcurve.cpp).  The geometry functions are looked up in this module's
// namespace at each call, where the module set-up bound them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "chamfer.h"
#include "evaluate.h"
#include "kd/metrics.h"
#include "kd/pyglue.h"
#include "kd/pyobj.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/numfmt.h"
#include "kd/pyclass.h"
#include "prcurve.h"

namespace py = pybind11;
using Arr = py::array_t<double, py::array::c_style | py::array::forcecast>;

namespace {

// Module namespace and record classes, kept for the life of the process (the
// module is never unloaded); deliberately never released.
kd::ModuleNamespace module_global;  // the module's globals, read at each use
PyObject* g_pred_cls = nullptr;
PyObject* g_gt_cls = nullptr;

constexpr double kInf = std::numeric_limits<double>::infinity();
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

py::float_ pyfloat(double x) { return py::float_(x); }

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

std::string format_threshold(double t) {
  if (std::isnan(t)) return "nan";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", t);
  return buf;
}

// ------------------------------------------------------- dense stacks

// Resamples every line with the geometry module's resample_dense and stacks
// the results (all must have one shape) into a new float64 array.
Arr dense_stack_impl(const std::vector<py::object>& lines, py::handle n_samples) {
  if (lines.empty()) {
    const py::ssize_t n = static_cast<py::ssize_t>(kd::to_int64(n_samples));
    Arr out({py::ssize_t{0}, n, py::ssize_t{2}});
    return out;
  }
  py::object resample = module_global("resample_dense");
  std::vector<Arr> parts;
  parts.reserve(lines.size());
  for (const auto& line : lines) {
    PyObject* args[2] = {line.ptr(), n_samples.ptr()};
    py::object r = kd::steal(PyObject_Vectorcall(resample.ptr(), args, 2, nullptr));
    parts.push_back(Arr(r));
  }
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(parts.size())};
  for (py::ssize_t d = 0; d < parts[0].ndim(); ++d) shape.push_back(parts[0].shape(d));
  for (const auto& p : parts) {
    bool same = p.ndim() == parts[0].ndim();
    for (py::ssize_t d = 0; same && d < p.ndim(); ++d) same = p.shape(d) == parts[0].shape(d);
    if (!same) kd::raise_value_error("all input arrays must have the same shape");
  }
  Arr out(shape);
  double* dst = out.mutable_data();
  const size_t each = static_cast<size_t>(parts[0].size());
  for (const auto& p : parts) {
    std::copy(p.data(), p.data() + each, dst);
    dst += each;
  }
  return out;
}

// Line views into a stack (L, S, 2) or into a sequence of (S, 2) arrays.
struct Lines {
  std::vector<Arr> keep;
  std::vector<kd::tracegrade::LineView> views;
};

void add_view(Lines& out, py::ssize_t rows, const double* data) {
  if (rows < 1) kd::raise_value_error("chamfer_matrix: every line needs at least one vertex");
  out.views.push_back({data, static_cast<size_t>(rows)});
}

// The lines of `obj`, collected once: an array stack is one object, any other
// sequence is copied into a list of strong references (its length and its
// iteration may disagree, or it may change while its items are converted).
struct LineSource {
  py::object stack;             // a (L, S, 2) array, or none
  std::vector<py::object> items;  // otherwise the lines themselves
  size_t size() const { return stack ? static_cast<size_t>(py::array(stack).shape(0)) : items.size(); }
};

LineSource collect_lines(py::handle obj) {
  LineSource src;
  if (py::isinstance<py::array>(obj)) {
    Arr a(py::reinterpret_borrow<py::object>(obj));
    if (a.ndim() != 3 || a.shape(2) != 2)
      kd::raise_value_error("chamfer_matrix: expected a stack of shape (L, S, 2), got shape " + kd::repr_text(a.attr("shape")));
    src.stack = std::move(a);
    return src;
  }
  length(obj);  // a collection with a length, not a one-shot iterator
  py::list copy = kd::steal(PySequence_List(obj.ptr()));
  for (py::handle h : copy) src.items.push_back(py::reinterpret_borrow<py::object>(h));
  return src;
}

Lines line_views(const LineSource& src) {
  Lines out;
  if (src.stack) {
    Arr a(src.stack);
    for (py::ssize_t i = 0; i < a.shape(0); ++i) add_view(out, a.shape(1), a.data() + i * a.shape(1) * 2);
    out.keep.push_back(std::move(a));
    return out;
  }
  for (const py::object& h : src.items) {
    Arr a(h);
    py::ssize_t rows = 0;
    if (a.size() != 0) {
      if (a.ndim() != 2 || a.shape(1) != 2)
        kd::raise_value_error("chamfer_matrix: every line must be an S x 2 array, got shape " + kd::repr_text(a.attr("shape")));
      rows = a.shape(0);
    }
    add_view(out, rows, a.data());
    out.keep.push_back(std::move(a));
  }
  return out;
}

// The distance matrix; with a finite `limit`, entries beyond it may be +inf.
// Its shape comes from the lines collected, never from a separate len().
Arr chamfer_impl(py::handle a, py::handle b, double limit = kInf) {
  const LineSource sa = collect_lines(a), sb = collect_lines(b);
  const size_t P = sa.size(), G = sb.size();
  Arr out({static_cast<py::ssize_t>(P), static_cast<py::ssize_t>(G)});
  std::fill(out.mutable_data(), out.mutable_data() + out.size(), 0.0);
  if (P == 0 || G == 0) return out;
  Lines la = line_views(sa), lb = line_views(sb);
  if (la.views.size() != P || lb.views.size() != G) kd::raise_runtime_error("chamfer_matrix: line count changed");
  if (std::isfinite(limit))
    kd::tracegrade::chamfer_matrix_within(la.views.data(), P, lb.views.data(), G, limit, out.mutable_data());
  else
    kd::tracegrade::chamfer_matrix(la.views.data(), P, lb.views.data(), G, out.mutable_data());
  return out;
}

// ------------------------------------------------------ evaluator state

// The records of one add_image call (or one class), held until the call has
// succeeded and then appended to the evaluator's lists in one go.
struct Pending {
  size_t n_thr = 0;
  std::vector<std::vector<double>> scores, dists;  // [class * n_thr + thr]
  std::vector<std::vector<uint8_t>> tps;
  std::vector<std::vector<double>> endpoint, frechet;  // [class]
  std::vector<int64_t> n_gt, n_pred;
  Pending(size_t n_cls, size_t nt)
      : n_thr(nt), scores(n_cls * nt), dists(n_cls * nt), tps(n_cls * nt), endpoint(n_cls), frechet(n_cls),
        n_gt(n_cls, 0), n_pred(n_cls, 0) {}
};

struct Config {
  std::vector<py::object> thr_objs;  // the floats of `thresholds`
  std::vector<double> thr;
  double t_mid = kNaN;
  py::object n_samples, frechet_samples;
};

Config read_config(py::handle self) {
  Config cfg;
  py::object thresholds = self.attr("thresholds");
  cfg.thr_objs = iterate(thresholds);
  for (auto& t : cfg.thr_objs) cfg.thr.push_back(kd::to_float(t));
  if (cfg.thr.empty()) kd::raise_value_error("at least one threshold is required");
  cfg.t_mid = cfg.thr[cfg.thr.size() / 2];
  cfg.n_samples = self.attr("n_samples");
  cfg.frechet_samples = self.attr("frechet_samples");
  return cfg;
}

struct LineRec {
  py::object points;
  bool has_pts = false;
  double score = 0.0;
};

LineRec pred_rec(py::handle p) {
  LineRec r;
  r.points = p.attr("points");
  r.has_pts = length(r.points) > 0;
  r.score = kd::to_float(p.attr("score"));
  return r;
}

LineRec gt_rec(py::handle g) {
  LineRec r;
  r.points = g.attr("points");
  r.has_pts = length(r.points) > 0;
  return r;
}

// Endpoint error and Frechet distance of one TP pair, in the unit.
void tp_quality(py::handle pred_pts, py::handle gt_pts, double scale, py::handle frechet_samples, double* endpoint,
                double* frechet) {
  py::object ep = module_global("endpoint_error");
  py::object fr = module_global("frechet_dir_invariant");
  *endpoint = kd::to_float(ep(pred_pts, gt_pts)) * scale;
  *frechet = kd::to_float(fr(pred_pts, gt_pts, py::arg("n_samples") = frechet_samples)) * scale;
}

// Matches the predictions of one class of one image (evaluate.cpp); records
// go to slot `ci` of `out`.
void match_class(const std::vector<LineRec>& pc, const std::vector<LineRec>& gc, const std::vector<LineRec>& cc,
                 double scale, const Config& cfg, size_t ci, Pending& out) {
  const size_t P = pc.size(), G = gc.size(), C = cc.size();
  std::vector<double> scores(P);
  for (size_t i = 0; i < P; ++i) scores[i] = pc[i].score;

  std::vector<py::object> with_pts, g_lines, c_lines;
  std::vector<size_t> row_of(P, SIZE_MAX);
  for (size_t i = 0; i < P; ++i)
    if (pc[i].has_pts) {
      row_of[i] = with_pts.size();
      with_pts.push_back(pc[i].points);
    }
  for (const auto& g : gc) g_lines.push_back(g.points);
  for (const auto& c : cc) c_lines.push_back(c.points);
  Arr pd = dense_stack_impl(with_pts, cfg.n_samples);
  Arr gd = dense_stack_impl(g_lines, cfg.n_samples);
  Arr cd = dense_stack_impl(c_lines, cfg.n_samples);

  std::vector<double> D(P * G, kInf), Dc(P * C, kInf);
  if (!with_pts.empty()) {
    // Only distances up to the largest threshold take part in matching;
    // pairs certainly beyond it stay +inf.
    const double t_max = *std::max_element(cfg.thr.begin(), cfg.thr.end());
    const double limit = t_max / scale;
    Arr dg = chamfer_impl(pd, gd, limit), dc = chamfer_impl(pd, cd, limit);
    for (size_t i = 0; i < P; ++i) {
      if (row_of[i] == SIZE_MAX) continue;
      const double* rg = dg.data() + row_of[i] * G;
      const double* rc = dc.data() + row_of[i] * C;
      for (size_t j = 0; j < G; ++j) D[i * G + j] = rg[j] * scale;
      for (size_t k = 0; k < C; ++k) Dc[i * C + k] = rc[k] * scale;
    }
  }

  std::vector<kd::tracegrade::ThresholdRecords> recs;
  std::vector<std::pair<size_t, size_t>> mid_pairs;
  kd::tracegrade::match_class(scores.data(), P, D.data(), G, Dc.data(), C, cfg.thr, cfg.thr.size() / 2, &recs,
                              &mid_pairs);
  for (size_t ti = 0; ti < cfg.thr.size(); ++ti) {
    out.scores[ci * out.n_thr + ti] = std::move(recs[ti].scores);
    out.tps[ci * out.n_thr + ti] = std::move(recs[ti].tps);
    out.dists[ci * out.n_thr + ti] = std::move(recs[ti].dists);
  }
  for (const auto& [i, j] : mid_pairs) {
    double ep = 0.0, fr = 0.0;
    tp_quality(pc[i].points, gc[j].points, scale, cfg.frechet_samples, &ep, &fr);
    out.endpoint[ci].push_back(ep);
    out.frechet[ci].push_back(fr);
  }
}

void append_all(py::handle list, const std::vector<double>& v) {
  for (double x : v)
    if (PyList_Append(list.ptr(), pyfloat(x).ptr()) < 0) kd::raise_pending();
}

// Appends the pending records to the evaluator's lists.  Every list and count
// is looked up first, so a missing key changes nothing.
void commit(py::handle self, const std::vector<py::object>& classes, const Config& cfg, const Pending& pend,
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
      new_gt.push_back(kd::steal(PyNumber_Add(kd::getitem(n_gt, classes[ci]).ptr(), py::int_(pend.n_gt[ci]).ptr())));
      new_pred.push_back(kd::steal(PyNumber_Add(kd::getitem(n_pred, classes[ci]).ptr(), py::int_(pend.n_pred[ci]).ptr())));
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
    append_all(slots[k].s, pend.scores[k]);
    for (uint8_t f : pend.tps[k])
      if (PyList_Append(slots[k].tp.ptr(), f ? Py_True : Py_False) < 0) kd::raise_pending();
    append_all(slots[k].d, pend.dists[k]);
  }
  for (size_t ci = 0; ci < classes.size(); ++ci) {
    append_all(quality[ci].first, pend.endpoint[ci]);
    append_all(quality[ci].second, pend.frechet[ci]);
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
  const std::vector<double> uniq = kd::tracegrade::threshold_set(std::move(thr));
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
  std::vector<py::object> p_cid, g_cid;
  std::vector<LineRec> p_rec, g_rec;
  std::vector<uint8_t> g_crowd;
  for (auto& p : P) {
    p_cid.push_back(p.attr("category_id"));
    p_rec.push_back(pred_rec(p));
  }
  for (auto& g : G) {
    g_cid.push_back(g.attr("category_id"));
    g_rec.push_back(gt_rec(g));
    g_crowd.push_back(kd::truth(g.attr("iscrowd")));
  }

  Pending pend(classes.size(), cfg.thr.size());
  for (size_t ci = 0; ci < classes.size(); ++ci) {
    std::vector<LineRec> pc, gc, cc;
    for (size_t i = 0; i < P.size(); ++i)
      if (equal(p_cid[i], classes[ci])) pc.push_back(p_rec[i]);
    for (size_t j = 0; j < G.size(); ++j)
      if (g_rec[j].has_pts && equal(g_cid[j], classes[ci])) (g_crowd[j] ? cc : gc).push_back(g_rec[j]);
    pend.n_pred[ci] = static_cast<int64_t>(pc.size());
    pend.n_gt[ci] = static_cast<int64_t>(gc.size());
    if (!pc.empty()) match_class(pc, gc, cc, scale, cfg, ci, pend);
  }
  commit(self, classes, cfg, pend, true);
}

void evaluator_match_class(py::object self, py::object c, py::object pc, py::object gc, py::object cc, py::object px_to_unit) {
  const double scale = kd::to_float(px_to_unit);
  Config cfg = read_config(self);
  std::vector<LineRec> vp, vg, vc;
  for (py::handle x : py::reinterpret_borrow<py::iterable>(pc)) vp.push_back(pred_rec(x));
  for (py::handle x : py::reinterpret_borrow<py::iterable>(gc)) vg.push_back(gt_rec(x));
  for (py::handle x : py::reinterpret_borrow<py::iterable>(cc)) vc.push_back(gt_rec(x));
  Pending pend(1, cfg.thr.size());
  if (!vp.empty()) match_class(vp, vg, vc, scale, cfg, 0, pend);
  commit(self, {c}, cfg, pend, false);
}

void evaluator_record_tp_quality(py::object self, py::object c, py::object pred_pts, py::object gt_pts, py::object px_to_unit) {
  double ep = 0.0, fr = 0.0;
  tp_quality(pred_pts, gt_pts, kd::to_float(px_to_unit), self.attr("frechet_samples"), &ep, &fr);
  py::object e = kd::getitem(self.attr("_endpoint"), c), f = kd::getitem(self.attr("_frechet"), c);
  append_all(e, {ep});
  append_all(f, {fr});
}

py::dict evaluator_stats(py::object self, py::object category_id, py::object threshold) {
  py::tuple key = py::make_tuple(kd::to_int(category_id), pyfloat(kd::to_float(threshold)));
  py::object tps = kd::getitem(self.attr("_tps"), key);
  int64_t n_tp = 0, n = 0;
  for (py::handle f : py::reinterpret_borrow<py::iterable>(tps)) {
    n_tp += kd::truth(f) ? 1 : 0;
    ++n;
  }
  py::dict out;
  out["n_gt"] = kd::to_int(kd::getitem(self.attr("n_gt"), key[0]));
  out["n_pred"] = kd::to_int(kd::getitem(self.attr("n_pred"), key[0]));
  out["n_tp"] = py::int_(n_tp);
  out["n_fp"] = py::int_(n - n_tp);
  return out;
}

std::vector<double> float_list(py::handle seq) {
  std::vector<double> v;
  for (py::handle x : py::reinterpret_borrow<py::iterable>(seq)) v.push_back(kd::to_float(x));
  return v;
}


py::dict evaluator_summarize(py::object self) {
  py::object ls = self.attr("labelspace");
  std::vector<py::object> classes = iterate(self.attr("class_ids"));
  Config cfg = read_config(self);
  const double score_thresh = kd::to_float(self.attr("score_thresh"));
  py::object scores_d = self.attr("_scores"), tps_d = self.attr("_tps"), dist_d = self.attr("_tp_dist");
  py::object n_gt_d = self.attr("n_gt"), n_pred_d = self.attr("n_pred");
  const size_t nc = classes.size(), nt = cfg.thr.size();

  // The evaluator's records as plain vectors.
  std::vector<kd::tracegrade::ClassState> state(nc);
  for (size_t ci = 0; ci < nc; ++ci) {
    kd::tracegrade::ClassState& c = state[ci];
    c.n_gt = kd::to_int64(kd::getitem(n_gt_d, classes[ci]));
    for (size_t ti = 0; ti < nt; ++ti) {
      py::tuple key = py::make_tuple(classes[ci], cfg.thr_objs[ti]);
      c.scores.push_back(float_list(kd::getitem(scores_d, key)));
      std::vector<uint8_t> tp;
      for (py::handle f : py::reinterpret_borrow<py::iterable>(kd::getitem(tps_d, key))) tp.push_back(kd::truth(f));
      if (tp.size() < c.scores.back().size()) kd::raise_value_error("tracegrade: score and TP records differ in length");
      c.tps.push_back(std::move(tp));
    }
  }
  py::object t_mid = cfg.thr_objs[nt / 2];
  py::object ep_d = self.attr("_endpoint"), fr_d = self.attr("_frechet");
  for (size_t ci = 0; ci < nc; ++ci) state[ci].mid_dists = float_list(kd::getitem(dist_d, py::make_tuple(classes[ci], t_mid)));
  for (size_t ci = 0; ci < nc; ++ci) {
    state[ci].endpoint = float_list(kd::getitem(ep_d, classes[ci]));
    state[ci].frechet = float_list(kd::getitem(fr_d, classes[ci]));
  }
  const kd::tracegrade::Summary sm = kd::tracegrade::summarize(state, nt, score_thresh);

  std::vector<std::string> ts(nt);
  for (size_t ti = 0; ti < nt; ++ti) ts[ti] = format_threshold(cfg.thr[ti]);
  py::dict out;
  out["mAP"] = pyfloat(sm.mAP);
  for (size_t ti = 0; ti < nt; ++ti) out[py::str("mAP@" + ts[ti])] = pyfloat(sm.map_at[ti]);
  for (size_t ci = 0; ci < nc; ++ci) {
    const std::string name = kd::utf8(kd::to_str(ls.attr("spec")(classes[ci]).attr("name")));
    out[py::str("AP/" + name)] = pyfloat(sm.ap_class[ci]);
    for (size_t ti = 0; ti < nt; ++ti) out[py::str("AP/" + name + "@" + ts[ti])] = pyfloat(sm.ap[ci * nt + ti]);
  }
  for (size_t ti = 0; ti < nt; ++ti) out[py::str("AR@" + ts[ti])] = pyfloat(sm.ar_at[ti]);
  for (size_t ti = 0; ti < nt; ++ti) {
    out[py::str("precision@" + ts[ti])] = pyfloat(sm.precision[ti]);
    out[py::str("recall@" + ts[ti])] = pyfloat(sm.recall[ti]);
    out[py::str("f1@" + ts[ti])] = pyfloat(sm.f1[ti]);
  }
  out["chamfer_tp_mean"] = pyfloat(sm.chamfer_tp_mean);
  out["endpoint_err"] = pyfloat(sm.endpoint_err);
  out["endpoint_err_median"] = pyfloat(sm.endpoint_err_median);
  out["frechet_mean"] = pyfloat(sm.frechet_mean);
  out["frechet_median"] = pyfloat(sm.frechet_median);
  for (size_t ci = 0; ci < nc; ++ci) {
    const std::string name = kd::utf8(kd::to_str(ls.attr("spec")(classes[ci]).attr("name")));
    out[py::str("counts/gt/" + name)] = pyfloat(kd::to_float(kd::getitem(n_gt_d, classes[ci])));
    out[py::str("counts/pred/" + name)] = pyfloat(kd::to_float(kd::getitem(n_pred_d, classes[ci])));
  }
  out["counts/images"] = pyfloat(kd::to_float(self.attr("n_images")));
  return out;
}

// A flat float64 view of any array-like.
Arr flat(py::handle v) { return Arr(py::reinterpret_borrow<py::object>(v)); }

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
    Arr grid(static_cast<py::ssize_t>(kd::tracegrade::kGridSize));
    for (size_t k = 0; k < kd::tracegrade::kGridSize; ++k) grid.mutable_data()[k] = kd::tracegrade::recall_grid(k);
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
  m.def("format_threshold", [](py::object t) { return format_threshold(kd::to_float(t)); }, py::arg("t"),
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
        const size_t n = static_cast<size_t>(s.size());
        Arr precision(static_cast<py::ssize_t>(n)), recall(static_cast<py::ssize_t>(n));
        if (n == 0) return py::make_tuple(precision, recall);
        const size_t nf = static_cast<size_t>(f.size());
        if (nf < n) {
          const std::vector<size_t> order = kd::tracegrade::descending_order(s.data(), n);
          for (size_t i : order)
            if (i >= nf)
              kd::raise_index_error("index " + std::to_string(i) + " is out of bounds for axis 0 with size " + std::to_string(nf));
        }
        std::vector<uint8_t> flags(n);
        for (size_t i = 0; i < n; ++i) flags[i] = f.data()[i] ? 1 : 0;
        const double g = (n_gt > py::int_(0)) ? kd::to_float(n_gt) : 0.0;
        kd::tracegrade::pr_curve(s.data(), flags.data(), n, g, precision.mutable_data(), recall.mutable_data());
        return py::make_tuple(precision, recall);
      },
      py::arg("scores"), py::arg("tps"), py::arg("n_gt"));
  m.def(
      "interpolated_ap",
      [](py::object precision, py::object recall) {
        const int64_t size = kd::to_int64(precision.attr("size"));
        if (size == 0) return 0.0;
        Arr p = flat(precision), r = flat(recall);
        const size_t n = static_cast<size_t>(p.size());
        if (static_cast<size_t>(r.size()) >= n) return kd::tracegrade::interpolated_ap(p.data(), r.data(), n);
        // A recall shorter than the precision: positions past its end sample 0.
        std::vector<double> rr(r.data(), r.data() + r.size());
        rr.resize(n, kInf);
        return kd::tracegrade::interpolated_ap(p.data(), rr.data(), n);
      },
      py::arg("precision"), py::arg("recall"), "101-point interpolated average precision (0.0 for an empty curve).");
  m.def(
      "_nanmean",
      [](py::object values) {
        if (length(values) == 0) return kNaN;
        Arr a = flat(values);
        return kd::tracegrade::mean_of(a.data(), static_cast<size_t>(a.size()));
      },
      py::arg("values"));
  m.def(
      "_nanmedian",
      [](py::object values) {
        if (length(values) == 0) return kNaN;
        Arr a = flat(values);
        return kd::tracegrade::median_of(a.data(), static_cast<size_t>(a.size()));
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
