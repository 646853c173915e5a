// The evaluator's matching and its summary, on plain arrays: greedy
// per-threshold matching of one class of one image, and the AP, AR,
// precision/recall/F1 and quality figures over all records.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kd::tracegrade {

// The evaluator's thresholds: sorted ascending (stable), each value once (a
// value given twice would record every image twice under one key).
std::vector<double> threshold_set(std::vector<double> thr);

// The records one class of one image adds at one threshold, in matching
// order: a score per kept prediction, whether it is a TP, and the distance of
// every TP.
struct ThresholdRecords {
  std::vector<double> scores, dists;
  std::vector<uint8_t> tps;
};

// One class of one image: P predictions (`scores`), the P x G distances to
// its ground truths and the P x C distances to its crowd regions (+inf for
// pairs that cannot match).  Predictions are taken by descending score; each
// takes the nearest unmatched ground truth within the threshold (a TP),
// else it is ignored when a crowd region lies within the threshold, else it
// is an FP.  `out` gets one entry per threshold; `mid_pairs` the
// (prediction, ground truth) pairs of the TPs at `thr[mid]`, in order.
void match_class(const double* scores, size_t P, const double* D, size_t G, const double* Dc, size_t C,
                 const std::vector<double>& thr, size_t mid, std::vector<ThresholdRecords>* out,
                 std::vector<std::pair<size_t, size_t>>* mid_pairs);

// Everything the evaluator has recorded for one class.
struct ClassState {
  int64_t n_gt = 0;
  std::vector<std::vector<double>> scores;  // per threshold
  std::vector<std::vector<uint8_t>> tps;    // per threshold
  std::vector<double> mid_dists;            // TP distances at the middle threshold
  std::vector<double> endpoint, frechet;    // TP quality at the middle threshold
};

// The summary's figures (NaN where there is nothing to average).
struct Summary {
  double mAP = 0.0;
  std::vector<double> map_at, ar_at;                 // per threshold
  std::vector<double> ap_class;                      // per class (mean over thresholds)
  std::vector<double> ap;                            // [class * n_thr + thr]
  std::vector<double> precision, recall, f1;         // per threshold, records scored >= score_thresh
  double chamfer_tp_mean = 0.0, endpoint_err = 0.0, endpoint_err_median = 0.0;
  double frechet_mean = 0.0, frechet_median = 0.0;
};

// Throws std::length_error when a class's TP records are fewer than its
// scores.
Summary summarize(const std::vector<ClassState>& classes, size_t n_thr, double score_thresh);

}  // namespace kd::tracegrade
