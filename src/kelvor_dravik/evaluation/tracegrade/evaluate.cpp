/*
 * Scores predicted lines against ground truth, from the lines of one image to a list of named
 * figures. For each class of an image the line indices are gathered, the hooks supply resampled
 * points, and the scaled distances feed a greedy matching at each threshold. Its results go into
 * slots laid out as class * thresholds + threshold, the layout the summary also uses for AP. The
 * summary works on records held per class, and the table puts its figures under text keys in a
 * fixed order.
 */
#include "evaluate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "kd/metrics.h"
#include "prcurve.h"

namespace kd::tracegrade {

std::vector<double> threshold_set(std::vector<double> thr) {
  std::stable_sort(thr.begin(), thr.end());
  std::vector<double> uniq;
  // Sorting has put equal values side by side, so comparing with the last kept one is enough: {5,
  // 0.5, 5} becomes {0.5, 5}.
  for (double t : thr)
    if (uniq.empty() || !(uniq.back() == t)) uniq.push_back(t);
  return uniq;
}

// Matching starts afresh at each threshold. Take distance rows {0.4, 0.6} and {0.3, 0.9}, the
// first prediction scoring higher. At threshold 1 the first takes ground truth 0, and the second,
// finding it gone, takes ground truth 1 at 0.9. At 0.5 the second matches nothing and is an FP
// unless a crowd line is near.
void match_class(const double* scores, size_t P, const double* D, size_t G, const double* Dc, size_t C,
                 const std::vector<double>& thr, size_t mid, std::vector<ThresholdRecords>* out,
                 std::vector<std::pair<size_t, size_t>>* mid_pairs) {
  const std::vector<size_t> order = descending_order(scores, P);
  out->assign(thr.size(), ThresholdRecords{});
  mid_pairs->clear();
  const double t_mid = thr[mid];
  std::vector<uint8_t> matched(G);
  for (size_t ti = 0; ti < thr.size(); ++ti) {
    const double t = thr[ti];
    std::fill(matched.begin(), matched.end(), 0);
    ThresholdRecords& r = (*out)[ti];
    for (size_t i : order) {
      const double* row = D + i * G;
      // G stands for no match yet. The strict `<` gives a tie to the lower index, and a NaN
      // distance fails `<= t`, so it cannot match.
      size_t best = G;
      for (size_t j = 0; j < G; ++j)
        if (!matched[j] && row[j] <= t && (best == G || row[j] < row[best])) best = j;
      if (best < G) {
        matched[best] = 1;
        r.scores.push_back(scores[i]);
        r.tps.push_back(1);
        r.dists.push_back(row[best]);
        // Stores i, the row in D, not the rank in `order`; match_lines turns it back into a line
        // index through cls.pred.
        if (t == t_mid) mid_pairs->emplace_back(i, best);
        continue;
      }
      bool ignored = false;
      // Crowd lines are not marked as taken, so one can absorb several predictions, which then
      // leave no record at this threshold.
      for (size_t k = 0; k < C && !ignored; ++k) ignored = Dc[i * C + k] <= t;
      if (ignored) continue;
      r.scores.push_back(scores[i]);
      r.tps.push_back(0);
    }
  }
}

void match_lines(const ImageLines& lines, const ClassLines& cls, const std::vector<double>& thr, double scale,
                 ImageHooks& hooks, size_t ci, ImageRecords* out) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const size_t P = cls.pred.size(), G = cls.gt.size(), C = cls.crowd.size();
  // The middle and the largest threshold are read below, and neither exists in an empty list.
  if (thr.empty()) throw std::invalid_argument("at least one threshold is required");
  for (size_t i : cls.pred)
    if (i >= lines.score.size() || i >= lines.pred_pts.size())
      throw std::out_of_range("tracegrade: a prediction index is out of range");
  std::vector<double> scores(P);
  for (size_t i = 0; i < P; ++i) scores[i] = lines.score[cls.pred[i]];

  // Predictions without vertices take no part in the distances.
  std::vector<size_t> with_pts, row_of(P, SIZE_MAX);
  // with_pts is the compact list to resample and row_of leads back to it. For predictions 4, 7, 9
  // where 7 has no vertices, with_pts = {4, 9} and row_of = {0, SIZE_MAX, 1}.
  for (size_t i = 0; i < P; ++i)
    if (lines.pred_pts[cls.pred[i]]) {
      row_of[i] = with_pts.size();
      with_pts.push_back(cls.pred[i]);
    }
  const Stack pd = hooks.dense(Side::pred, with_pts);
  const Stack gd = hooks.dense(Side::gt, cls.gt);
  // Asked even when the class has no crowd lines; chamfer_stacks then still needs a three-axis
  // shape such as (0, S, 2).
  const Stack cd = hooks.dense(Side::gt, cls.crowd);

  // +inf fails any finite threshold, so a prediction without vertices keeps its row and ends as an
  // FP there.
  std::vector<double> D(P * G, kInf), Dc(P * C, kInf);
  if (!with_pts.empty()) {
    // Only distances up to the largest threshold take part in matching;
    // pairs certainly beyond it stay +inf.
    const double limit = *std::max_element(thr.begin(), thr.end()) / scale;
    // The limit is in unscaled units because the scale is applied afterwards: a largest threshold
    // of 5 with scale 0.5 prunes beyond 10.
    const std::vector<double> dg = chamfer_stacks(pd, gd, limit), dc = chamfer_stacks(pd, cd, limit);
    if (dg.size() != with_pts.size() * G || dc.size() != with_pts.size() * C)
      throw std::invalid_argument("tracegrade: the dense resampling returned another number of lines");
    for (size_t i = 0; i < P; ++i) {
      if (row_of[i] == SIZE_MAX) continue;
      const double* rg = dg.data() + row_of[i] * G;
      const double* rc = dc.data() + row_of[i] * C;
      for (size_t j = 0; j < G; ++j) D[i * G + j] = rg[j] * scale;
      for (size_t k = 0; k < C; ++k) Dc[i * C + k] = rc[k] * scale;
    }
  }

  std::vector<ThresholdRecords> recs;
  std::vector<std::pair<size_t, size_t>> mid_pairs;
  // Size / 2 takes the upper middle for an even count: index 1 of 3, index 2 of 4.
  match_class(scores.data(), P, D.data(), G, Dc.data(), C, thr, thr.size() / 2, &recs, &mid_pairs);
  // Fills this class's own run of slots, so out->n_thr must equal thr.size().
  for (size_t ti = 0; ti < thr.size(); ++ti) out->recs[ci * out->n_thr + ti] = std::move(recs[ti]);
  for (const auto& [i, j] : mid_pairs) {
    double ep = 0.0, fr = 0.0;
    hooks.quality(cls.pred[i], cls.gt[j], &ep, &fr);
    out->endpoint[ci].push_back(ep * scale);
    out->frechet[ci].push_back(fr * scale);
  }
}

ImageRecords match_image(const ImageLines& lines, size_t n_cls, const std::vector<double>& thr, double scale,
                         ImageHooks& hooks) {
  if (lines.pred_pts.size() != lines.score.size() || lines.crowd.size() != lines.gt_pts.size())
    throw std::invalid_argument("tracegrade: one flag per line is needed");
  ImageRecords out(n_cls, thr.size());
  for (size_t ci = 0; ci < n_cls; ++ci) {
    ClassLines cls;
    for (size_t i = 0; i < lines.score.size(); ++i)
      if (hooks.in_class(Side::pred, i, ci)) cls.pred.push_back(i);
    // Ground truth without vertices is dropped before the class test and not counted, whereas
    // predictions without vertices stay in the count.
    for (size_t j = 0; j < lines.gt_pts.size(); ++j)
      if (lines.gt_pts[j] && hooks.in_class(Side::gt, j, ci)) (lines.crowd[j] ? cls.crowd : cls.gt).push_back(j);
    out.n_pred[ci] = static_cast<int64_t>(cls.pred.size());
    out.n_gt[ci] = static_cast<int64_t>(cls.gt.size());
    // A class without predictions adds no records, but its n_gt is already stored and so can still
    // lower recall.
    if (!cls.pred.empty()) match_lines(lines, cls, thr, scale, hooks, ci, &out);
  }
  return out;
}

// Each class must hold nt entries in `scores` and `tps`. A class without ground truth keeps NaN as
// its AP and is left out of the means over classes.
Summary summarize(const std::vector<ClassState>& classes, size_t nt, double score_thresh) {
  using metrics::kNaN;
  const size_t nc = classes.size();
  Summary out;
  std::vector<double> ar(nc * nt, kNaN);
  out.ap.assign(nc * nt, kNaN);
  std::vector<int64_t> kept_tp(nt, 0), kept_fp(nt, 0), kept_gt(nt, 0);
  std::vector<double> prec, rec;
  for (size_t ci = 0; ci < nc; ++ci) {
    const ClassState& c = classes[ci];
    const int64_t g = c.n_gt;
    for (size_t ti = 0; ti < nt; ++ti) {
      const std::vector<double>& s = c.scores[ti];
      const std::vector<uint8_t>& tp = c.tps[ti];
      if (tp.size() < s.size()) throw std::length_error("tracegrade: score and TP records differ in length");
      if (g > 0) {
        prec.resize(s.size());
        rec.resize(s.size());
        pr_curve(s.data(), tp.data(), s.size(), static_cast<double>(g), prec.data(), rec.data());
        out.ap[ci * nt + ti] = interpolated_ap(prec.data(), rec.data(), s.size());
        // A class with ground truth but no records counts as recall 0 and stays in the mean.
        ar[ci * nt + ti] = rec.empty() ? 0.0 : rec.back();
      }
      // Runs outside the g > 0 test, so false positives of a class without ground truth lower the
      // pooled precision though they touch no AP.
      for (size_t k = 0; k < s.size(); ++k)
        if (s[k] >= score_thresh) (tp[k] ? kept_tp : kept_fp)[ti] += 1;
      kept_gt[ti] += g;
    }
  }
  auto mean_over_valid = [&](size_t ti, const std::vector<double>& v) {
    std::vector<double> vals;
    for (size_t ci = 0; ci < nc; ++ci)
      if (classes[ci].n_gt > 0) vals.push_back(v[ci * nt + ti]);
    return mean_of(vals.data(), vals.size());
  };
  {
    std::vector<double> vals;
    for (size_t ci = 0; ci < nc; ++ci)
      if (classes[ci].n_gt > 0)
        for (size_t ti = 0; ti < nt; ++ti) vals.push_back(out.ap[ci * nt + ti]);
    out.mAP = mean_of(vals.data(), vals.size());
  }
  for (size_t ti = 0; ti < nt; ++ti) {
    out.map_at.push_back(mean_over_valid(ti, out.ap));
    out.ar_at.push_back(mean_over_valid(ti, ar));
    const metrics::PRF s = metrics::prf(static_cast<double>(kept_tp[ti]), static_cast<double>(kept_fp[ti]),
                                        static_cast<double>(kept_gt[ti]));
    out.precision.push_back(s.precision);
    out.recall.push_back(s.recall);
    out.f1.push_back(s.f1);
  }
  for (size_t ci = 0; ci < nc; ++ci)
    out.ap_class.push_back(classes[ci].n_gt > 0 ? mean_of(out.ap.data() + ci * nt, nt) : kNaN);
  // Pooled over the TPs of all classes, so a class with many TPs weighs more here, unlike in mAP.
  std::vector<double> d, ep, fr;
  for (const ClassState& c : classes) d.insert(d.end(), c.mid_dists.begin(), c.mid_dists.end());
  for (const ClassState& c : classes) {
    ep.insert(ep.end(), c.endpoint.begin(), c.endpoint.end());
    fr.insert(fr.end(), c.frechet.begin(), c.frechet.end());
  }
  out.chamfer_tp_mean = mean_of(d.data(), d.size());
  out.endpoint_err = mean_of(ep.data(), ep.size());
  out.endpoint_err_median = median_of(ep.data(), ep.size());
  out.frechet_mean = mean_of(fr.data(), fr.size());
  out.frechet_median = median_of(fr.data(), fr.size());
  return out;
}

std::string format_threshold(double t) {
  // printf may write a NaN with a sign, as "-nan"; this keeps one spelling in the keys.
  if (std::isnan(t)) return "nan";
  char buf[64];
  // %g keeps six significant digits, so 1000000 becomes "1e+06".
  std::snprintf(buf, sizeof buf, "%g", t);
  return buf;
}

std::vector<std::pair<std::string, double>> metric_table(const std::vector<ClassState>& classes,
                                                         const std::vector<double>& thr, double score_thresh,
                                                         const TableLabels& labels) {
  const size_t nc = classes.size(), nt = thr.size();
  if (labels.ap_names.size() != nc || labels.count_names.size() != nc || labels.n_gt.size() != nc ||
      labels.n_pred.size() != nc)
    throw std::invalid_argument("tracegrade: one label per class is needed");
  // Reads nt slots per class, so `thr` must be the list the records were made with.
  const Summary sm = summarize(classes, nt, score_thresh);
  std::vector<std::string> ts(nt);
  for (size_t ti = 0; ti < nt; ++ti) ts[ti] = format_threshold(thr[ti]);
  std::vector<std::pair<std::string, double>> out;
  out.emplace_back("mAP", sm.mAP);
  for (size_t ti = 0; ti < nt; ++ti) out.emplace_back("mAP@" + ts[ti], sm.map_at[ti]);
  for (size_t ci = 0; ci < nc; ++ci) {
    const std::string& name = labels.ap_names[ci];
    out.emplace_back("AP/" + name, sm.ap_class[ci]);
    for (size_t ti = 0; ti < nt; ++ti) out.emplace_back("AP/" + name + "@" + ts[ti], sm.ap[ci * nt + ti]);
  }
  for (size_t ti = 0; ti < nt; ++ti) out.emplace_back("AR@" + ts[ti], sm.ar_at[ti]);
  for (size_t ti = 0; ti < nt; ++ti) {
    out.emplace_back("precision@" + ts[ti], sm.precision[ti]);
    out.emplace_back("recall@" + ts[ti], sm.recall[ti]);
    out.emplace_back("f1@" + ts[ti], sm.f1[ti]);
  }
  out.emplace_back("chamfer_tp_mean", sm.chamfer_tp_mean);
  out.emplace_back("endpoint_err", sm.endpoint_err);
  out.emplace_back("endpoint_err_median", sm.endpoint_err_median);
  out.emplace_back("frechet_mean", sm.frechet_mean);
  out.emplace_back("frechet_median", sm.frechet_median);
  // These counts are copied from the labels and not compared with classes[ci].n_gt.
  for (size_t ci = 0; ci < nc; ++ci) {
    out.emplace_back("counts/gt/" + labels.count_names[ci], labels.n_gt[ci]);
    out.emplace_back("counts/pred/" + labels.count_names[ci], labels.n_pred[ci]);
  }
  out.emplace_back("counts/images", labels.n_images);
  return out;
}

}  // namespace kd::tracegrade
