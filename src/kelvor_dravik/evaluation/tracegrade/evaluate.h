// The evaluator's matching and its summary, on plain arrays: greedy
// per-threshold matching of one class of one image, the records of a whole
// image, the AP, AR, precision/recall/F1 and quality figures over all
// records, and the metric table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "chamfer.h"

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

// ------------------------------------------------------------ one image

// The lines of one image (or of one class) as the matching reads them.
struct ImageLines {
  std::vector<double> score;       // per prediction
  std::vector<uint8_t> pred_pts;   // per prediction: has at least one vertex
  std::vector<uint8_t> gt_pts;     // per ground-truth line: has at least one vertex
  std::vector<uint8_t> crowd;      // per ground-truth line: a crowd line
};

enum class Side { pred, gt };

// What the matching asks of its caller, in the order the evaluator defines:
// whether a line is of a class (the caller's own equality of ids), the dense
// resampling of lines, and the endpoint error and Frechet distance of a TP
// pair (both in pixels).  Lines are indices into the caller's lists.  An
// exception from a hook propagates; nothing is recorded then.
class ImageHooks {
 public:
  virtual ~ImageHooks() = default;
  virtual bool in_class(Side side, size_t line, size_t cls) = 0;
  virtual Stack dense(Side side, const std::vector<size_t>& lines) = 0;
  virtual void quality(size_t pred, size_t gt, double* endpoint, double* frechet) = 0;
};

// The records of one call, kept apart until it has succeeded.
struct ImageRecords {
  size_t n_thr = 0;
  std::vector<ThresholdRecords> recs;                  // [class * n_thr + thr]
  std::vector<std::vector<double>> endpoint, frechet;  // [class], TP quality at the middle threshold
  std::vector<int64_t> n_gt, n_pred;                   // [class]
  ImageRecords(size_t n_cls, size_t nt)
      : n_thr(nt), recs(n_cls * nt), endpoint(n_cls), frechet(n_cls), n_gt(n_cls, 0), n_pred(n_cls, 0) {}
};

// One class of one image: its predictions, regular and crowd lines.
struct ClassLines {
  std::vector<size_t> pred, gt, crowd;
};

// Matches one class (slot `ci` of `out`) at every threshold of `thr`: the
// lines resampled, their distances times `scale` (pixels to the unit), the
// predictions without vertices at +inf, the quality of the TPs at the middle
// threshold `thr[thr.size() / 2]`.
void match_lines(const ImageLines& lines, const ClassLines& cls, const std::vector<double>& thr, double scale,
                 ImageHooks& hooks, size_t ci, ImageRecords* out);

// A whole image over `n_cls` classes: per class its predictions, its regular
// and crowd lines with vertices, their counts, and match_lines for a class
// with predictions.
ImageRecords match_image(const ImageLines& lines, size_t n_cls, const std::vector<double>& thr, double scale,
                         ImageHooks& hooks);

// ------------------------------------------------------------ summary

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

// A threshold as written inside metric keys: C's %g (5.0 -> "5", 0.5 -> "0.5").
std::string format_threshold(double t);

// What the metric table shows besides the summary: each class's name for its
// AP rows and again for its count rows (the label space is asked twice), its
// ground-truth and prediction counts, and the number of images.
struct TableLabels {
  std::vector<std::string> ap_names, count_names;
  std::vector<double> n_gt, n_pred;
  double n_images = 0.0;
};

// The metric table's (key, value) rows in order.  Classes of one name repeat
// their keys; a mapping filled row by row keeps the first position and the
// last value.
std::vector<std::pair<std::string, double>> metric_table(const std::vector<ClassState>& classes,
                                                         const std::vector<double>& thr, double score_thresh,
                                                         const TableLabels& labels);

}  // namespace kd::tracegrade
