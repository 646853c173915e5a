// Ratio rules of the evaluators' scores, plain C++.
#pragma once
#include <cmath>
#include <limits>

namespace kd {
namespace metrics {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// num / den, or NaN when there is nothing to divide by (den not above 0):
// precision with no predictions, recall with no ground truth.
inline double ratio(double num, double den) { return den > 0 ? num / den : kNaN; }

// Harmonic mean of precision and recall: NaN when either is NaN, 0 when both
// are 0.
inline double f1(double p, double r) {
  if (std::isnan(p) || std::isnan(r)) return kNaN;
  if (!(p + r > 0)) return 0.0;
  return 2.0 * p * r / (p + r);
}

struct PRF {
  double precision, recall, f1;
};

// Precision tp / (tp + fp), recall tp / n_gt and their F1.
inline PRF prf(double tp, double fp, double n_gt) {
  const double p = ratio(tp, tp + fp), r = ratio(tp, n_gt);
  return {p, r, f1(p, r)};
}

}  // namespace metrics
}  // namespace kd
