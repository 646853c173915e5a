// Fragment joining: samples, relations between fragments, merging of a group.
#include "stitch.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_map>

#include "kd/geom.h"

namespace kd::stitch {
namespace {

namespace geom = kd::geom;

// Coordinates beyond this (pixels) are not hashed: such a fragment is returned
// as it is.
constexpr double kMaxCoord = 1e12;
// Samples of one fragment at most; a longer one is returned as it is.
constexpr double kMaxSamples = 1e7;
// Samples over which an end's outward direction is measured.
constexpr size_t kEndSpan = 4;
// Half the span (pixels) over which a sample's direction is measured.
constexpr double kTangentPx = 6.0;

struct Vec {
  double x = 0, y = 0;
};
inline double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y; }
inline double cross(Vec a, Vec b) { return a.x * b.y - a.y * b.x; }
inline Vec sub(Vec a, Vec b) { return {a.x - b.x, a.y - b.y}; }
inline double norm(Vec a) { return std::hypot(a.x, a.y); }
inline Vec unit(Vec a) {
  const double n = norm(a);
  return n > 0 ? Vec{a.x / n, a.y / n} : Vec{0, 0};
}
inline Vec neg(Vec a) { return {-a.x, -a.y}; }

struct Sample {
  Vec p;  // position
  Vec t;  // unit direction along the line
};

// A fragment resampled along its length.
struct Frag {
  size_t index = 0;  // into the caller's fragments
  std::vector<Sample> s;
  double length = 0;
  double score = 0;
  bool cut0 = false, cut1 = false;
};

// Evenly spaced samples, each with the direction of the chord over about
// kTangentPx on either side (a detector's vertices jitter by a pixel or two,
// which turns neighbouring samples' differences into noise).
std::vector<Sample> samples_of(geom::Path path, double step, double length) {
  const size_t m = std::max<size_t>(2, static_cast<size_t>(std::ceil(length / step)) + 1);
  std::vector<double> xy(2 * m);
  geom::resample_dense(path, m, xy.data());
  std::vector<Sample> out(m);
  for (size_t i = 0; i < m; ++i) out[i].p = {xy[2 * i], xy[2 * i + 1]};
  const size_t k = std::max<size_t>(1, static_cast<size_t>(std::lround(kTangentPx / step)));
  for (size_t i = 0; i < m; ++i) {
    const size_t a = i > k ? i - k : 0, b = std::min(i + k, m - 1);
    out[i].t = unit(sub(out[b].p, out[a].p));
  }
  return out;
}

// The outward direction at the first (`first`) or the last sample.
Vec end_out(const std::vector<Sample>& s, bool first) {
  const size_t m = s.size(), k = std::min(kEndSpan, m - 1);
  return first ? unit(sub(s[0].p, s[k].p)) : unit(sub(s[m - 1].p, s[m - 1 - k].p));
}

// Integer cell keys of a uniform grid.
struct Grid {
  double cell;
  explicit Grid(double c) : cell(c) {}
  int64_t cx(double v) const {
    // clamped: a tiny cell on large coordinates must not overflow the cast
    return static_cast<int64_t>(std::clamp(std::floor(v / cell), -4e18, 4e18));
  }
  static uint64_t key(int64_t x, int64_t y) {
    return (static_cast<uint64_t>(x) << 32) ^ (static_cast<uint64_t>(y) & 0xffffffffULL);
  }
  uint64_t key_of(Vec p) const { return key(cx(p.x), cx(p.y)); }
};

// Items hashed by position; `visit` calls f(item) for every item in the 3 x 3
// cells around a point (a superset of those within one cell).
template <class T>
struct Hash {
  Grid g;
  std::unordered_map<uint64_t, std::vector<T>> cells;
  explicit Hash(double cell) : g(cell) {}
  void add(Vec p, T item) { cells[g.key_of(p)].push_back(item); }
  template <class F>
  void visit(Vec p, F&& f) const {
    const int64_t x = g.cx(p.x), y = g.cx(p.y);
    for (int64_t dx = -1; dx <= 1; ++dx)
      for (int64_t dy = -1; dy <= 1; ++dy) {
        auto it = cells.find(Grid::key(x + dx, y + dy));
        if (it == cells.end()) continue;
        for (const T& item : it->second) f(item);
      }
  }
};

// The same for a fixed set of items, added all before the first visit: one
// array sorted by cell (items of a cell in the order added) and an index of
// the cells, instead of a vector per cell.
template <class T>
struct FrozenHash {
  Grid g;
  std::vector<std::pair<uint64_t, T>> items;
  std::unordered_map<uint64_t, std::pair<size_t, size_t>> cells;  // key -> [begin, end) of items
  explicit FrozenHash(double cell) : g(cell) {}
  void add(Vec p, T item) { items.emplace_back(g.key_of(p), item); }
  void freeze() {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    cells.reserve(items.size() / 2 + 1);
    for (size_t i = 0; i < items.size();) {
      size_t j = i + 1;
      while (j < items.size() && items[j].first == items[i].first) ++j;
      cells.emplace(items[i].first, std::make_pair(i, j));
      i = j;
    }
  }
  // The item ranges of the 3 x 3 cells around the last cell looked up:
  // consecutive samples of a line mostly fall in one cell.
  struct Near {
    bool valid = false;
    int64_t x = 0, y = 0;
    std::pair<size_t, size_t> range[9];
  };
  // f(item) for the items around p whose `first` exceeds `after` (items of a
  // cell are in ascending `first` when added so, as fragment samples are),
  // cell by cell as Hash::visit; f returns the smallest `first` it still
  // wants to see.
  template <class F>
  void visit_after(Vec p, Near& near, uint64_t after, F&& f) const {
    const int64_t x = g.cx(p.x), y = g.cx(p.y);
    if (!near.valid || near.x != x || near.y != y) {
      near.valid = true;
      near.x = x;
      near.y = y;
      int k = 0;
      for (int64_t dx = -1; dx <= 1; ++dx)
        for (int64_t dy = -1; dy <= 1; ++dy, ++k) {
          auto it = cells.find(Grid::key(x + dx, y + dy));
          if (it == cells.end()) {
            near.range[k] = {0, 0};
            continue;
          }
          auto [b, e] = it->second;
          const auto from = std::partition_point(items.begin() + static_cast<std::ptrdiff_t>(b),
                                                 items.begin() + static_cast<std::ptrdiff_t>(e),
                                                 [&](const auto& item) { return item.second.first <= after; });
          near.range[k] = {static_cast<size_t>(from - items.begin()), e};
        }
    }
    for (const auto& [b, e] : near.range)
      for (size_t k = b; k < e;) {
        // f returns the first `first` still wanted: the items before it are
        // passed over (a galloping search, as the next wanted item is mostly
        // a few items on)
        const uint64_t want = f(items[k].second);
        if (want <= items[k].second.first) {
          ++k;
          continue;
        }
        size_t lo = k + 1, step = 1;
        while (lo < e && items[lo].second.first < want) {
          k = lo;
          lo = std::min(e, lo + step);
          step *= 2;
        }
        // items[k] is before `want`, items[lo] (or the end) not
        k = static_cast<size_t>(std::partition_point(items.begin() + static_cast<std::ptrdiff_t>(k + 1),
                                                     items.begin() + static_cast<std::ptrdiff_t>(lo),
                                                     [&](const auto& item) { return item.second.first < want; }) -
                                items.begin());
      }
  }
};

struct Rules {
  Params p;
  double cos_max, cos_bridge, near_end;
  explicit Rules(const Params& q) : p(q) {
    const double rad = q.max_angle_deg * M_PI / 180.0;
    cos_max = std::cos(rad);
    cos_bridge = std::cos(rad / 2);
    near_end = q.dedupe_px + 2 * q.sample_px;
  }
  bool same_way(Vec a, Vec b) const { return std::fabs(dot(a, b)) >= cos_max; }
  // Whether an end at p with outward direction tp continues into an end at q
  // (outward tq); the gap when it does, otherwise a negative number.
  double join_gap(Vec p_, Vec tp, bool cut_p, Vec q, Vec tq, bool cut_q) const {
    const Vec d = sub(q, p_);
    const double gap = norm(d);
    if (!(gap <= std::max(p.join_px, p.bridge_px))) return -1;
    const Vec u = unit(d);
    if (gap <= p.join_px) {
      if (dot(tp, tq) > -cos_max) return -1;
      if (gap > p.dedupe_px && (dot(u, tp) < cos_max || -dot(u, tq) < cos_max)) return -1;
      return gap;
    }
    if (!cut_p && !cut_q) return -1;
    if (dot(tp, tq) > -cos_bridge || dot(u, tp) < cos_bridge || -dot(u, tq) < cos_bridge) return -1;
    if (std::fabs(cross(tp, d)) > 2 * p.dedupe_px || std::fabs(cross(tq, d)) > 2 * p.dedupe_px) return -1;
    return gap;
  }
};

// ----------------------------------------------------------------- groups

struct UnionFind {
  std::vector<size_t> parent;
  explicit UnionFind(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), size_t(0)); }
  size_t find(size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  }
  void join(size_t a, size_t b) { parent[find(a)] = find(b); }
};

using Edges = std::vector<std::vector<size_t>>;

// Relations between the fragments of one class: the neighbour lists.
Edges relations(const std::vector<Frag>& fr, const Rules& r) {
  const size_t n = fr.size();
  Edges adj(n);
  auto link = [&](size_t a, size_t b) {
    adj[a].push_back(b);
    adj[b].push_back(a);
  };
  // overlaps: samples of one near same-way samples of another
  struct Item {
    size_t first;  // fragment
    Sample s;      // a copy: the items of a cell are read in a row
  };
  FrozenHash<Item> samples(std::max(r.p.dedupe_px, 1e-6));
  for (size_t f = 0; f < n; ++f)
    for (const Sample& q : fr[f].s) samples.add(q.p, {f, q});
  samples.freeze();
  const double d2 = r.p.dedupe_px * r.p.dedupe_px;
  auto related = [&](size_t a, size_t b, size_t count) {
    const double need = std::min(r.p.min_overlap_px, 0.5 * std::min(fr[a].length, fr[b].length));
    return static_cast<double>(count) * r.p.sample_px >= need;
  };
  // A fragment whose overlap with `a` is settled (enough samples counted) is
  // passed over for the rest of a's samples: skip[b] != b leads towards the
  // next fragment still counted (path-halving, reset after each a).  Many
  // near-identical fragments at one spot then cost what their pairs cost,
  // not pairs times samples.
  std::vector<size_t> skip(n + 1), settled;
  std::iota(skip.begin(), skip.end(), size_t(0));
  auto counted_from = [&](size_t b) {
    while (skip[b] != b) b = skip[b] = skip[skip[b]];
    return b;
  };
  // The fragments met from a, in the order first met: iterating this map
  // gives the order in which a's relations are recorded.
  std::unordered_map<size_t, std::pair<size_t, size_t>> hits;
  std::vector<size_t> last(n, 0), count(n, 0), met;  // last sample of a counted + 1, samples counted
  for (size_t a = 0; a < n; ++a) {
    hits.clear();
    const auto& sa = fr[a].s;
    decltype(samples)::Near near;
    for (size_t i = 0; i < sa.size(); ++i) {
      // each pair once, counted from the earlier fragment
      samples.visit_after(sa[i].p, near, a, [&](const Item& it) -> uint64_t {
        const size_t b = it.first;
        if (skip[b] != b) return counted_from(b);
        if (last[b] == i + 1) return b + 1;  // this sample of a is counted for b already
        const Sample& q = it.s;
        const Vec d = sub(q.p, sa[i].p);
        if (dot(d, d) > d2 || !r.same_way(sa[i].t, q.t)) return b;
        if (count[b] == 0) {
          hits.try_emplace(b);
          met.push_back(b);
        }
        last[b] = i + 1;
        if (related(a, b, ++count[b])) {
          skip[b] = b + 1;
          settled.push_back(b);
        }
        return b + 1;
      });
    }
    for (size_t b : settled) skip[b] = b;
    settled.clear();
    for (const auto& kv : hits)
      if (related(a, kv.first, count[kv.first])) link(a, kv.first);
    for (size_t b : met) last[b] = count[b] = 0;
    met.clear();
  }
  // ends continuing into ends; a pair whose ends point the same way (the
  // first test of both kinds of join) is passed over before any distance
  struct EndAt {
    Vec p, out;
    bool cut;
  };
  std::vector<EndAt> end_at(2 * n);
  for (size_t f = 0; f < n; ++f) {
    end_at[2 * f] = {fr[f].s.front().p, end_out(fr[f].s, true), fr[f].cut0};
    end_at[2 * f + 1] = {fr[f].s.back().p, end_out(fr[f].s, false), fr[f].cut1};
  }
  const double same_side = -std::min(r.cos_max, r.cos_bridge);
  FrozenHash<std::pair<size_t, size_t>> ends(std::max(std::max(r.p.join_px, r.p.bridge_px), 1e-6));  // (fragment, end)
  for (size_t f = 0; f < n; ++f) {
    ends.add(end_at[2 * f].p, {f, 2 * f});
    ends.add(end_at[2 * f + 1].p, {f, 2 * f + 1});
  }
  ends.freeze();
  for (size_t a = 0; a < n; ++a)
    for (size_t ea : {2 * a, 2 * a + 1}) {
      const EndAt& A = end_at[ea];
      decltype(ends)::Near near;
      ends.visit_after(A.p, near, a, [&](const std::pair<size_t, size_t>& e) -> uint64_t {
        const EndAt& B = end_at[e.second];
        if (!(dot(A.out, B.out) > same_side) && r.join_gap(A.p, A.out, A.cut, B.p, B.out, B.cut) >= 0) link(a, e.first);
        return e.first;
      });
    }
  return adj;
}

// ----------------------------------------------------------------- merging

// The line being built: samples before the seed's first one in `front`
// (nearest first), the seed's and those after it in `back`.  A sample's id is
// its index in `back`, or -1 - its index in `front`, so ids run along the line
// and never change as it grows.
struct Growing {
  std::vector<Sample> front, back;
  Hash<int64_t> hash;
  bool cut_front = false, cut_back = false;
  double score_sum = 0, weight = 0;
  size_t parts = 0;
  explicit Growing(double cell) : hash(cell) {}

  int64_t min_id() const { return -static_cast<int64_t>(front.size()); }
  int64_t max_id() const { return static_cast<int64_t>(back.size()) - 1; }
  const Sample& at(int64_t id) const { return id >= 0 ? back[static_cast<size_t>(id)] : front[static_cast<size_t>(-id - 1)]; }
  void push_back(Sample s) {
    back.push_back(s);
    hash.add(s.p, max_id());
  }
  void push_front(Sample s) {
    front.push_back(s);
    hash.add(s.p, min_id());
  }
  // Outward end directions, measured over a few samples.
  Vec out_back() const {
    const int64_t hi = max_id(), lo = std::max(min_id(), hi - static_cast<int64_t>(kEndSpan));
    return unit(sub(at(hi).p, at(lo).p));
  }
  Vec out_front() const {
    const int64_t lo = min_id(), hi = std::min(max_id(), lo + static_cast<int64_t>(kEndSpan));
    return unit(sub(at(lo).p, at(hi).p));
  }
  // Samples on the straight gap from the back (front) end to `to`, so that a
  // fragment later found lying in a joined gap is seen on the line.
  void fill_back(Vec to, double step) {
    const Vec from = at(max_id()).p, d = sub(to, from), t = unit(d);
    const size_t n = static_cast<size_t>(std::min(norm(d) / step, kMaxSamples));
    for (size_t k = 1; k < n; ++k) push_back({{from.x + d.x * k / n, from.y + d.y * k / n}, t});
  }
  void fill_front(Vec to, double step) {
    const Vec from = at(min_id()).p, d = sub(to, from), t = neg(unit(d));
    const size_t n = static_cast<size_t>(std::min(norm(d) / step, kMaxSamples));
    for (size_t k = 1; k < n; ++k) push_front({{from.x + d.x * k / n, from.y + d.y * k / n}, t});
  }
  void count(const Frag& f) {
    const double w = std::max(f.length, 1e-9);
    score_sum += f.score * w;
    weight += w;
    ++parts;
  }
};

enum class Attach { kNo, kAbsorbed, kExtended };

Attach attach(Growing& line, const Frag& g, const Rules& r) {
  const auto& s = g.s;
  const size_t m = s.size();
  // Nearest same-way line sample of every sample within twice dedupe_px;
  // matched are those within dedupe_px.
  const double d2 = r.p.dedupe_px * r.p.dedupe_px, loose2 = 4 * d2;
  constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  std::vector<int64_t> nid(m, kNone);
  std::vector<double> dist2(m, loose2 * 2);
  size_t a = m, b = 0, matched = 0;
  for (size_t i = 0; i < m; ++i) {
    double best = loose2;
    line.hash.visit(s[i].p, [&](int64_t id) {
      const Sample& q = line.at(id);
      const Vec d = sub(q.p, s[i].p);
      const double dd = dot(d, d);
      if (dd <= best && r.same_way(s[i].t, q.t)) {
        best = dd;
        nid[i] = id;
      }
    });
    if (nid[i] != kNone) dist2[i] = best;
    if (dist2[i] <= d2) {
      a = std::min(a, i);
      b = i;
      ++matched;
    }
  }
  const double step = r.p.sample_px;
  if (matched == 0) {
    // no overlap: an end of the fragment may continue an end of the line
    double best = -1;
    int how = -1;  // 0: back <- first, 1: back <- last, 2: front <- last, 3: front <- first
    const Vec lb = line.at(line.max_id()).p, lf = line.at(line.min_id()).p;
    const Vec ob = line.out_back(), of = line.out_front();
    const Vec gf = s.front().p, gl = s.back().p, tf = end_out(s, true), tl = end_out(s, false);
    const double gaps[4] = {r.join_gap(lb, ob, line.cut_back, gf, tf, g.cut0),
                            r.join_gap(lb, ob, line.cut_back, gl, tl, g.cut1),
                            r.join_gap(lf, of, line.cut_front, gl, tl, g.cut1),
                            r.join_gap(lf, of, line.cut_front, gf, tf, g.cut0)};
    for (int k = 0; k < 4; ++k)
      if (gaps[k] >= 0 && (how < 0 || gaps[k] < best)) {
        best = gaps[k];
        how = k;
      }
    if (how < 0) return Attach::kNo;
    if (how < 2)
      line.fill_back(how == 0 ? gf : gl, step);
    else
      line.fill_front(how == 2 ? gl : gf, step);
    switch (how) {
      case 0:
        for (size_t i = 0; i < m; ++i) line.push_back(s[i]);
        line.cut_back = g.cut1;
        break;
      case 1:
        for (size_t i = m; i-- > 0;) line.push_back({s[i].p, neg(s[i].t)});
        line.cut_back = g.cut0;
        break;
      case 2:
        for (size_t i = m; i-- > 0;) line.push_front(s[i]);
        line.cut_front = g.cut0;
        break;
      default:
        for (size_t i = 0; i < m; ++i) line.push_front({s[i].p, neg(s[i].t)});
        line.cut_front = g.cut1;
        break;
    }
    line.count(g);
    return Attach::kExtended;
  }
  // Parts of the fragment beyond its matched run, each attached at the line
  // end it continues; a part leaving the line elsewhere is a branch.  The
  // run reaches on over samples still alongside the line (within twice
  // dedupe_px): a detector's ends stray a few pixels more than the rest.
  while (a > 0 && dist2[a - 1] <= loose2) --a;
  while (b + 1 < m && dist2[b + 1] <= loose2) ++b;
  const double tiny = r.p.dedupe_px;
  const bool has_pre = static_cast<double>(a) * step >= tiny;
  const bool has_suf = static_cast<double>(m - 1 - b) * step >= tiny;
  if (!has_pre && !has_suf) {
    line.count(g);
    return Attach::kAbsorbed;
  }
  auto near_end = [&](int64_t id, bool back) {
    const int64_t left = back ? line.max_id() - id : id - line.min_id();
    return static_cast<double>(left) * step <= r.near_end;
  };
  // For each part: 1 = at the back, 0 = at the front.
  int suf_end = -1, pre_end = -1;
  if (has_suf) {
    const bool agree = dot(s[b].t, line.at(nid[b]).t) >= 0;
    suf_end = agree ? 1 : 0;
    if (!near_end(nid[b], agree)) return Attach::kNo;
  }
  if (has_pre) {
    const bool agree = dot(s[a].t, line.at(nid[a]).t) >= 0;
    pre_end = agree ? 0 : 1;
    if (!near_end(nid[a], !agree)) return Attach::kNo;
  }
  if (has_suf && has_pre && suf_end == pre_end) return Attach::kNo;  // doubles back on itself
  if (has_suf) {
    if (suf_end == 1) {
      for (size_t i = b + 1; i < m; ++i) line.push_back(s[i]);
      line.cut_back = g.cut1;
    } else {
      for (size_t i = b + 1; i < m; ++i) line.push_front({s[i].p, neg(s[i].t)});
      line.cut_front = g.cut1;
    }
  }
  if (has_pre) {
    if (pre_end == 0) {
      for (size_t i = a; i-- > 0;) line.push_front(s[i]);
      line.cut_front = g.cut0;
    } else {
      for (size_t i = a; i-- > 0;) line.push_back({s[i].p, neg(s[i].t)});
      line.cut_back = g.cut0;
    }
  }
  line.count(g);
  return Attach::kExtended;
}

// Lines of one group of related fragments.
void merge_group(std::vector<size_t> pending, const std::vector<Frag>& fr, const Edges& adj, const Rules& r,
                 int64_t category, std::vector<char>& in_set, std::vector<char>& seen, std::vector<Line>& out) {
  while (!pending.empty()) {
    size_t seed = pending[0];
    for (size_t i : pending)
      if (fr[i].length > fr[seed].length) seed = i;
    Growing line(std::max(2 * r.p.dedupe_px, 1e-6));
    for (const Sample& s : fr[seed].s) line.push_back(s);
    line.cut_front = fr[seed].cut0;
    line.cut_back = fr[seed].cut1;
    line.count(fr[seed]);
    // Only the relations of fragments already on the line are tried, in
    // breadth-first order, those that do not fit yet again while the line
    // grows: a group of many lines (a road network joined at its crossings)
    // costs what each line's neighbourhood costs, not the whole group for
    // every line in it.
    for (size_t i : pending) {
      in_set[i] = 1;
      seen[i] = 0;
    }
    std::vector<size_t> order;
    auto reach = [&](size_t f) {
      for (size_t nb : adj[f])
        if (in_set[nb] && !seen[nb]) {
          seen[nb] = 1;
          order.push_back(nb);
        }
    };
    seen[seed] = 1;
    reach(seed);
    bool extended = false, changed = true;
    while (changed && !order.empty()) {
      changed = false;
      std::vector<size_t> left;
      for (size_t k = 0; k < order.size(); ++k) {  // grows while it is walked
        const size_t f = order[k];
        const Attach how = attach(line, fr[f], r);
        if (how == Attach::kNo) {
          left.push_back(f);
          continue;
        }
        changed = true;
        extended = extended || how == Attach::kExtended;
        in_set[f] = 0;  // on the line
        reach(f);
      }
      order.swap(left);
    }
    in_set[seed] = 0;
    std::vector<size_t> rest;
    for (size_t i : pending)
      if (in_set[i]) {
        rest.push_back(i);
        in_set[i] = 0;
      }
    Line l;
    l.category = category;
    l.parts = line.parts;
    l.score = line.weight > 0 ? line.score_sum / line.weight : fr[seed].score;
    l.cut0 = line.cut_front;
    l.cut1 = line.cut_back;
    if (!extended) {
      l.source = static_cast<int64_t>(fr[seed].index);  // the seed alone, its duplicates dropped
      l.cut0 = fr[seed].cut0;
      l.cut1 = fr[seed].cut1;
    } else {
      std::vector<double> xy;
      xy.reserve(2 * (line.front.size() + line.back.size()));
      for (size_t i = line.front.size(); i-- > 0;) {
        xy.push_back(line.front[i].p.x);
        xy.push_back(line.front[i].p.y);
      }
      for (const Sample& s : line.back) {
        xy.push_back(s.p.x);
        xy.push_back(s.p.y);
      }
      l.xy = r.p.simplify_px > 0 ? geom::simplify(geom::Path(xy), r.p.simplify_px) : std::move(xy);
    }
    out.push_back(std::move(l));
    pending = std::move(rest);
  }
}

bool usable(const Fragment& f, double step, std::vector<double>* clean, double* length) {
  if (f.n < 2) return false;
  for (size_t i = 0; i < 2 * f.n; ++i)
    if (!(std::fabs(f.xy[i]) <= kMaxCoord)) return false;  // NaN too
  *clean = geom::dedupe(geom::Path(f.xy, f.n), 1e-9);
  if (clean->size() < 4) return false;
  *length = geom::arc_length(geom::Path(*clean));
  return *length > 0 && *length / step <= kMaxSamples;
}

}  // namespace

std::vector<Line> stitch(const std::vector<Fragment>& frags, const Params& p) {
  const Rules r(p);
  std::map<int64_t, std::vector<size_t>> by_class;
  for (size_t i = 0; i < frags.size(); ++i) by_class[frags[i].category].push_back(i);
  std::vector<Line> out;
  std::vector<double> clean;
  for (const auto& [category, idx] : by_class) {
    std::vector<Frag> fr;
    for (size_t i : idx) {
      const Fragment& f = frags[i];
      double length = 0;
      if (!usable(f, p.sample_px, &clean, &length)) {
        // a point, or vertices no sample grid can hold: returned as it is
        Line l;
        l.source = static_cast<int64_t>(i);
        l.category = category;
        l.score = f.score;
        l.cut0 = f.cut0;
        l.cut1 = f.cut1;
        out.push_back(std::move(l));
        continue;
      }
      Frag g;
      g.index = i;
      g.s = samples_of(geom::Path(clean), p.sample_px, length);
      g.length = length;
      g.score = f.score;
      g.cut0 = f.cut0;
      g.cut1 = f.cut1;
      fr.push_back(std::move(g));
    }
    const Edges adj = relations(fr, r);
    UnionFind uf(fr.size());
    for (size_t a = 0; a < fr.size(); ++a)
      for (size_t b : adj[a]) uf.join(a, b);
    std::map<size_t, std::vector<size_t>> groups;  // ordered by root for a deterministic output
    for (size_t a = 0; a < fr.size(); ++a) groups[uf.find(a)].push_back(a);
    std::vector<char> in_set(fr.size(), 0), seen(fr.size(), 0);
    for (auto& [root, members] : groups) {
      (void)root;
      if (members.size() == 1) {
        // related to nothing: the fragment as it is, scored as a merged line
        const Frag& g = fr[members[0]];
        const double w = std::max(g.length, 1e-9);
        Line l;
        l.source = static_cast<int64_t>(g.index);
        l.category = category;
        l.score = (0.0 + g.score * w) / (0.0 + w);
        l.cut0 = g.cut0;
        l.cut1 = g.cut1;
        out.push_back(std::move(l));
        continue;
      }
      merge_group(std::move(members), fr, adj, r, category, in_set, seen, out);
    }
  }
  return out;
}

}  // namespace kd::stitch
