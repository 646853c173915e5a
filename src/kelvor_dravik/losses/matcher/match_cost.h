// Assignment costs of one image's queries against its real target instances,
// plain C++ on contiguous float arrays.
#pragma once
#include <cstdint>
#include <vector>

namespace kd {
namespace matcher {

struct PairCosts {
  std::vector<double> cost;  // n_queries x n_targets, row-major
  std::vector<uint8_t> reversed;  // 1 where the reversed ground truth is closer
};

// cls_table: n_queries x k focal costs per class; labels: class column of each
// target; pred: n_queries x p x 2; gt: n_targets x p x 2; valid: n_targets x p.
// cost = cost_class * cls + cost_point * min(L1 fwd, L1 rev) / max(n_valid, 1),
// the L1 summed over valid slots; non-finite costs become 1e8.
PairCosts pair_costs(const float* cls_table, int64_t k, const int64_t* label_cols, const float* pred,
                     const float* gt, const bool* valid, int64_t n_queries, int64_t n_targets, int64_t p,
                     double cost_class, double cost_point);

}  // namespace matcher
}  // namespace kd
