/*
 * Computes a group-level split over plain index arrays. split drives the work: tally condenses the
 * layout into group statistics, visit_order fixes the sequence, and assign walks it, feeding each
 * placement back into the running totals that deficit reads for the next group. The images are
 * then gathered by split, and summarize reads the finished outcome. Since each choice depends on
 * earlier ones and on the draws made, changing the visiting order or the number of draws can
 * change the result.
 */
#include "assign.h"

#include <algorithm>
#include <cmath>

namespace kd::splits {

uint32_t bounded(const Bits& bits, uint32_t max) {
  if (max == 0) return 0;
  // max + 1 would wrap to 0 here, and the multiplication below would then return 0 for any draw.
  if (max == 0xFFFFFFFFu) return bits.next();
  const uint32_t excl = max + 1;
  uint64_t m = static_cast<uint64_t>(bits.next()) * excl;
  uint32_t leftover = static_cast<uint32_t>(m);
  if (leftover < excl) {
    // This equals 2^32 mod excl, the count of low words to reject so that results are equally
    // likely. For max = 2, excl is 3 and the threshold is 1, so only a low word of 0 is redrawn.
    // It is always below excl, so the outer test can skip the division.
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
    // A split past its share contributes a negative term. With target 0.2, holding 1 of 10
    // instances adds 0.1 and holding 3 of 10 subtracts 0.1.
    if (tot > 0) d += target - static_cast<double>(cur.per_class[c]) / static_cast<double>(tot);
  }
  if (total_images > 0) d += target - static_cast<double>(cur.images) / static_cast<double>(total_images);
  return d;
}

void assign(const std::vector<GroupStats>& groups, const std::vector<char>& forced, const std::vector<size_t>& order,
            const std::vector<double>& targets, const std::vector<int64_t>& class_totals, int64_t total_images,
            size_t forced_split, const Pick& pick, std::vector<int>* choice, std::vector<Running>* cur) {
  const size_t S = targets.size();
  // Groups absent from order keep -1, which split could not use as an index.
  choice->assign(groups.size(), -1);
  std::vector<double> score(S);
  std::vector<uint32_t> tied;
  tied.reserve(S);
  for (size_t g : order) {
    size_t chosen = forced_split;
    if (!forced[g]) {
      // Scores can be negative, so the search must start below them all.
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
    // Forced groups are counted too, so they lower their split's deficit for later groups.
    Running& r = (*cur)[chosen];
    const GroupStats& st = groups[g];
    r.images += st.images;
    r.annotations += st.annotations;
    r.groups += 1;
    for (const auto& [c, k] : st.per_class) r.per_class[c] += k;
  }
}

void add_class(GroupStats& st, uint32_t c) {
  // A linear search that keeps classes in order of first occurrence, without duplicates.
  for (auto& pc : st.per_class)
    if (pc.first == c) {
      ++pc.second;
      return;
    }
  st.per_class.emplace_back(c, 1);
}

std::vector<size_t> visit_order(const std::vector<GroupStats>& groups, std::vector<size_t> order) {
  // Stability matters: groups equal in both counts keep their shuffled order, which is how the
  // seed affects them.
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

Tally tally(const Layout& doc) {
  Tally t;
  t.groups.resize(doc.groups);
  t.class_totals.assign(doc.classes, 0);
  t.images = static_cast<int64_t>(doc.image_group.size());
  for (size_t i = 0; i < doc.image_group.size(); ++i) {
    GroupStats& g = t.groups[doc.image_group[i]];
    g.images += 1;
    // With ann_start {0, 2, 2, 3}, image 1 has an empty range and still counts as an image.
    for (size_t a = doc.ann_start[i]; a < doc.ann_start[i + 1]; ++a) {
      const uint32_t c = doc.ann_class[a];
      t.class_totals[c] += 1;
      g.annotations += 1;
      add_class(g, c);
    }
  }
  return t;
}

bool is_permutation(const std::vector<size_t>& v, size_t n) {
  if (v.size() != n) return false;
  std::vector<char> seen(n, 0);
  for (size_t x : v) {
    // The range test must come first, as it guards the lookup. With n values in range and no
    // repeats, none can be missing.
    if (x >= n || seen[x]) return false;
    seen[x] = 1;
  }
  return true;
}

Outcome split(const Layout& doc, const std::vector<char>& forced, std::vector<size_t> shuffled,
              const std::vector<double>& targets, size_t forced_split, const Pick& pick) {
  const Tally t = tally(doc);
  const std::vector<size_t> order = visit_order(t.groups, std::move(shuffled));
  Outcome out;
  out.cur.resize(targets.size());
  // assign indexes per_class directly, so it needs its full length beforehand.
  for (Running& r : out.cur) r.per_class.assign(t.class_totals.size(), 0);
  assign(t.groups, forced, order, targets, t.class_totals, t.images, forced_split, pick, &out.choice, &out.cur);
  // Images by group (a counting sort keeps document order inside a group),
  // then the groups in first-occurrence order to their splits.
  std::vector<size_t> start(doc.groups + 1, 0);
  // Counting one slot ahead lets the prefix sum yield start offsets. For image_group {0, 1, 0},
  // start becomes {0, 2, 3} and by_group {0, 2, 1}.
  for (size_t g : doc.image_group) ++start[g + 1];
  for (size_t g = 0; g < doc.groups; ++g) start[g + 1] += start[g];
  std::vector<size_t> by_group(doc.image_group.size());
  // These write cursors advance, while start must stay intact for the ranges copied below.
  std::vector<size_t> fill(start.begin(), start.end() - 1);
  for (size_t i = 0; i < doc.image_group.size(); ++i) by_group[fill[doc.image_group[i]]++] = i;
  out.images.resize(targets.size());
  for (size_t g = 0; g < doc.groups; ++g) {
    std::vector<size_t>& dst = out.images[static_cast<size_t>(out.choice[g])];
    dst.insert(dst.end(), by_group.begin() + static_cast<std::ptrdiff_t>(start[g]),
               by_group.begin() + static_cast<std::ptrdiff_t>(start[g + 1]));
  }
  out.class_totals = t.class_totals;
  return out;
}

Summary summarize(const Outcome& out, const std::vector<std::vector<int>>& name_classes, size_t val_split,
                  int64_t min_groups) {
  Summary sm;
  const size_t S = out.cur.size();
  sm.per_name.resize(S);
  for (size_t s = 0; s < S; ++s) {
    for (const std::vector<int>& cls : name_classes) sm.per_name[s].push_back(name_count(cls, out.cur[s].per_class));
    if (out.cur[s].groups < min_groups) sm.few_groups.push_back(s);
  }
  // A name without instances in the whole document is not reported. val_split must be a valid
  // split index.
  for (size_t ni = 0; ni < name_classes.size(); ++ni)
    if (sm.per_name[val_split][ni] == 0 && name_count(name_classes[ni], out.class_totals) > 0)
      sm.none_in_val.push_back(ni);
  return sm;
}

}  // namespace kd::splits
