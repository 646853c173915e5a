/*
 * Turns scored detections with true-positive flags into precision and recall curves, and a curve
 * into an average precision over a fixed recall grid. Ranking is shared, so the flag check and the
 * curve visit detections in the same order. The mean and median helpers stand apart and return NaN
 * for no values.
 */
#include "prcurve.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace kd::tracegrade {

double recall_grid(size_t k) { return k + 1 >= kGridSize ? 1.0 : static_cast<double>(k) * 0.01; }

std::vector<size_t> descending_order(const double* scores, size_t n) {
  std::vector<size_t> idx(n);
  std::iota(idx.begin(), idx.end(), size_t{0});
  // NaN scores rank last and ties keep input order; without the NaN tests the comparison would not
  // be the strict weak ordering the sort requires.
  std::stable_sort(idx.begin(), idx.end(), [scores](size_t a, size_t b) {
    const double x = scores[a], y = scores[b];
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x > y;
  });
  return idx;
}

void pr_curve(const double* scores, const uint8_t* tps, size_t n, double n_gt, double* precision, double* recall) {
  const std::vector<size_t> order = descending_order(scores, n);
  double cum_tp = 0.0, cum_fp = 0.0;
  for (size_t k = 0; k < n; ++k) {
    const double tp = tps[order[k]] ? 1.0 : 0.0;
    cum_tp += tp;
    cum_fp += 1.0 - tp;
    precision[k] = cum_tp / std::max(cum_tp + cum_fp, 1e-12);
    recall[k] = n_gt > 0 ? cum_tp / n_gt : 0.0;
  }
}

void check_flags(const double* scores, size_t n, size_t n_tps) {
  if (n_tps >= n) return;
  // Walking in rank order reports the first index the curve would fail on, not the smallest.
  for (size_t i : descending_order(scores, n))
    if (i >= n_tps)
      throw std::out_of_range("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                              std::to_string(n_tps));
}

double interpolated_ap(const double* precision, size_t n, const double* recall, size_t n_recall) {
  if (n_recall >= n) return interpolated_ap(precision, recall, n);
  std::vector<double> r(recall, recall + n_recall);
  // Infinite recall stops every grid search at or before the first padded position.
  r.resize(n, std::numeric_limits<double>::infinity());
  return interpolated_ap(precision, r.data(), n);
}

double interpolated_ap(const double* precision, const double* recall, size_t n) {
  if (n == 0) return 0.0;
  std::vector<double> p(precision, precision + n);
  // Right-to-left running maximum: precision 1, 0.5, 0.67 becomes 1, 0.67, 0.67.
  for (size_t i = n - 1; i-- > 0;)
    if (p[i + 1] > p[i]) p[i] = p[i + 1];
  double sum = 0.0;
  for (size_t k = 0; k < kGridSize; ++k) {
    const double r = recall_grid(k);
    // Needs non-decreasing recall; grid points beyond the highest recall add zero.
    const size_t pos = static_cast<size_t>(std::lower_bound(recall, recall + n, r) - recall);
    sum += pos < n ? p[pos] : 0.0;
  }
  return sum / static_cast<double>(kGridSize);
}

double mean_of(const double* v, size_t n) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) s += v[i];
  return s / static_cast<double>(n);
}

double median_of(const double* v, size_t n) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> s(v, v + n);
  for (double x : s)
    if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
  const size_t h = n / 2;
  std::nth_element(s.begin(), s.begin() + h, s.end());
  const double hi = s[h];
  if (n % 2) return hi;
  // The selection leaves the lower half before h, so its maximum is the other middle value: 4, 1,
  // 3, 2 gives (2 + 3) / 2 = 2.5.
  const double lo = *std::max_element(s.begin(), s.begin() + h);
  return (lo + hi) / 2.0;
}

}  // namespace kd::tracegrade
