#include "assign.h"

#include <algorithm>
#include <cmath>

namespace kd::splits {

uint32_t bounded(const Bits& bits, uint32_t max) {
  if (max == 0) return 0;
  if (max == 0xFFFFFFFFu) return bits.next();
  const uint32_t excl = max + 1;
  uint64_t m = static_cast<uint64_t>(bits.next()) * excl;
  uint32_t leftover = static_cast<uint32_t>(m);
  if (leftover < excl) {
    const uint32_t threshold = (UINT32_MAX - max) % excl;
    while (leftover < threshold) {
      m = static_cast<uint64_t>(bits.next()) * excl;
      leftover = static_cast<uint32_t>(m);
    }
  }
  return static_cast<uint32_t>(m >> 32);
}

double deficit(const Running& cur, double target, const std::vector<int64_t>& class_totals, int64_t total_images) {
  double d = 0.0;
  for (size_t c = 0; c < class_totals.size(); ++c) {
    const int64_t tot = class_totals[c];
    if (tot > 0) d += target - static_cast<double>(cur.per_class[c]) / static_cast<double>(tot);
  }
  if (total_images > 0) d += target - static_cast<double>(cur.images) / static_cast<double>(total_images);
  return d;
}

void assign(const std::vector<GroupStats>& groups, const std::vector<char>& forced, const std::vector<size_t>& order,
            const std::vector<double>& targets, const std::vector<int64_t>& class_totals, int64_t total_images,
            size_t forced_split, const Pick& pick, std::vector<int>* choice, std::vector<Running>* cur) {
  const size_t S = targets.size();
  choice->assign(groups.size(), -1);
  std::vector<double> score(S);
  std::vector<uint32_t> tied;
  tied.reserve(S);
  for (size_t g : order) {
    size_t chosen = forced_split;
    if (!forced[g]) {
      double best = -HUGE_VAL;
      for (size_t s = 0; s < S; ++s) {
        score[s] = deficit((*cur)[s], targets[s], class_totals, total_images);
        if (score[s] > best) best = score[s];
      }
      tied.clear();
      for (size_t s = 0; s < S; ++s)
        if (std::fabs(score[s] - best) <= 1e-12) tied.push_back(static_cast<uint32_t>(s));
      // Scores are sums of finite ratios, so at least one index ties.
      chosen = tied.empty() ? 0 : pick(tied);
    }
    (*choice)[g] = static_cast<int>(chosen);
    Running& r = (*cur)[chosen];
    const GroupStats& st = groups[g];
    r.images += st.images;
    r.annotations += st.annotations;
    r.groups += 1;
    for (const auto& [c, k] : st.per_class) r.per_class[c] += k;
  }
}

void add_class(GroupStats& st, uint32_t c) {
  for (auto& pc : st.per_class)
    if (pc.first == c) {
      ++pc.second;
      return;
    }
  st.per_class.emplace_back(c, 1);
}

std::vector<size_t> visit_order(const std::vector<GroupStats>& groups, std::vector<size_t> order) {
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const GroupStats& x = groups[a];
    const GroupStats& y = groups[b];
    if (x.annotations != y.annotations) return x.annotations > y.annotations;
    return x.images > y.images;
  });
  return order;
}

int64_t name_count(const std::vector<int>& classes_of_name, const std::vector<int64_t>& per_class) {
  int64_t n = 0;
  for (int c : classes_of_name)
    if (c >= 0) n += per_class[static_cast<size_t>(c)];
  return n;
}

}  // namespace kd::splits
