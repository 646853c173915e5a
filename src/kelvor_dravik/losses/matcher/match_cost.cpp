/*
 * Prices every query against every target with one class-table lookup plus the smaller of two
 * weighted L1 distances, and records which vertex order won. A first pass over the targets
 * prepares what does not depend on the query, so the pair loop only reads those buffers.
 */
#include "match_cost.h"

#include <cmath>

namespace kd {
namespace matcher {

PairCosts pair_costs(const float* cls_table, int64_t k, const int64_t* label_cols, const float* pred,
                     const float* gt, const bool* valid, int64_t n_queries, int64_t n_targets, int64_t p,
                     double cost_class, double cost_point) {
  PairCosts out;
  out.cost.resize(static_cast<size_t>(n_queries * n_targets));
  out.reversed.resize(out.cost.size());
  // Reversed ground truth: slot j < n holds slot n - 1 - j (n valid slots).
  std::vector<float> rev(static_cast<size_t>(n_targets * p * 2));
  std::vector<float> w(static_cast<size_t>(n_targets * p));
  std::vector<double> inv_n(static_cast<size_t>(n_targets));
  for (int64_t g = 0; g < n_targets; ++g) {
    int64_t n = 0;
    for (int64_t j = 0; j < p; ++j) n += valid[g * p + j] ? 1 : 0;
    for (int64_t j = 0; j < p; ++j) {
      // With n = 3 and p = 5 the sources are 2, 1, 0, 0, 0. This assumes that the valid slots come
      // first; padded slots get weight 0 below.
      const int64_t src = j < n ? n - 1 - j : 0;
      rev[(g * p + j) * 2] = gt[(g * p + src) * 2];
      rev[(g * p + j) * 2 + 1] = gt[(g * p + src) * 2 + 1];
      w[g * p + j] = valid[g * p + j] ? 1.0f : 0.0f;
    }
    inv_n[g] = 1.0 / static_cast<double>(n > 0 ? n : 1);
  }
  for (int64_t q = 0; q < n_queries; ++q) {
    const float* pq = pred + q * p * 2;
    for (int64_t g = 0; g < n_targets; ++g) {
      const float* gf = gt + g * p * 2;
      const float* gr = rev.data() + g * p * 2;
      const float* wg = w.data() + g * p;
      float fwd = 0.f, bwd = 0.f;
      for (int64_t j = 0; j < p; ++j) {
        const float x = pq[2 * j], y = pq[2 * j + 1];
        fwd += wg[j] * (std::fabs(x - gf[2 * j]) + std::fabs(y - gf[2 * j + 1]));
        bwd += wg[j] * (std::fabs(x - gr[2 * j]) + std::fabs(y - gr[2 * j + 1]));
      }
      const size_t at = static_cast<size_t>(q * n_targets + g);
      // The comparison is strict, so a tie keeps the annotated order.
      out.reversed[at] = bwd < fwd ? 1 : 0;
      double c = cost_class * cls_table[q * k + label_cols[g]] +
                 cost_point * static_cast<double>(bwd < fwd ? bwd : fwd) * inv_n[g];
      // A large finite price keeps the table usable by an assignment solver and makes the pair a
      // last resort.
      if (!std::isfinite(c)) c = 1e8;
      out.cost[at] = c;
    }
  }
  return out;
}

}  // namespace matcher
}  // namespace kd
