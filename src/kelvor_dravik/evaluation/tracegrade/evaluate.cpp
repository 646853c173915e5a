#include "evaluate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kd/metrics.h"
#include "prcurve.h"

namespace kd::tracegrade {

std::vector<double> threshold_set(std::vector<double> thr) {
  std::stable_sort(thr.begin(), thr.end());
  std::vector<double> uniq;
  for (double t : thr)
    if (uniq.empty() || !(uniq.back() == t)) uniq.push_back(t);
  return uniq;
}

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
      size_t best = G;
      for (size_t j = 0; j < G; ++j)
        if (!matched[j] && row[j] <= t && (best == G || row[j] < row[best])) best = j;
      if (best < G) {
        matched[best] = 1;
        r.scores.push_back(scores[i]);
        r.tps.push_back(1);
        r.dists.push_back(row[best]);
        if (t == t_mid) mid_pairs->emplace_back(i, best);
        continue;
      }
      bool ignored = false;
      for (size_t k = 0; k < C && !ignored; ++k) ignored = Dc[i * C + k] <= t;
      if (ignored) continue;
      r.scores.push_back(scores[i]);
      r.tps.push_back(0);
    }
  }
}

Summary summarize(const std::vector<ClassState>& classes, size_t nt, double score_thresh) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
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
        ar[ci * nt + ti] = rec.empty() ? 0.0 : rec.back();
      }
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

}  // namespace kd::tracegrade
