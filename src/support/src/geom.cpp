// Polyline kernels of kd/geom.h.
#include "kd/geom.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kd::geom {

namespace {

// Marks results that cannot be computed from the input.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline double seg_len(const double* a, const double* b) {
  const double dx = b[0] - a[0], dy = b[1] - a[1];
  return std::sqrt(dx * dx + dy * dy);
}

inline double dist(const double* p, const double* q) { return seg_len(p, q); }

// Distance of p to the segment a-b (to a when the segment has no length).
inline double seg_dist(const double* p, const double* a, const double* b) {
  const double dx = b[0] - a[0], dy = b[1] - a[1];
  const double len2 = dx * dx + dy * dy;
  double t = 0.0;
  // Clamping keeps the nearest point on the segment. For a = (0,0), b = (2,0) and p = (3,4), t is
  // 6/4, cut to 1, so the distance is measured to b.
  if (len2 > 0.0) t = std::clamp(((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / len2, 0.0, 1.0);
  const double ex = p[0] - (a[0] + t * dx), ey = p[1] - (a[1] + t * dy);
  return std::sqrt(ex * ex + ey * ey);
}

}  // namespace

// ---- vertices ---------------------------------------------------------------

size_t dedupe_indices(Path p, double eps, size_t* keep) {
  // keep must have room for p.n indices, since every vertex may survive.
  if (p.n == 0) return 0;
  size_t k = 0;
  keep[k++] = 0;
  for (size_t i = 1; i < p.n; ++i) {
    // Compares with the last kept vertex, not the previous one, so small steps add up. With x = 0,
    // 0.6, 1.2 and eps 1, vertex 1 is dropped and vertex 2 is kept. The final vertex gets no
    // special treatment and can be dropped too.
    const size_t j = keep[k - 1];
    const double d = std::hypot(p.x(i) - p.x(j), p.y(i) - p.y(j));
    if (d > eps) keep[k++] = i;  // false for NaN: not comparable, dropped
  }
  return k;
}

std::vector<double> dedupe(Path p, double eps) {
  std::vector<size_t> keep(p.n);
  const size_t k = dedupe_indices(p, eps, keep.data());
  std::vector<double> out(2 * k);
  for (size_t i = 0; i < k; ++i) {
    out[2 * i] = p.x(keep[i]);
    out[2 * i + 1] = p.y(keep[i]);
  }
  return out;
}

// An empty path or a single vertex has length 0.
double arc_length(Path p) {
  double total = 0.0;
  for (size_t i = 1; i < p.n; ++i) total += seg_len(p.xy + 2 * i - 2, p.xy + 2 * i);
  return total;
}

// ---- resampling -------------------------------------------------------------

void resample_dense(Path p, size_t m, double* out) {
  // p needs at least one vertex when m is not 0, because cum[n - 1] and the first point are read
  // below. out must hold 2 * m doubles.
  if (m == 0) return;
  const size_t n = p.n;
  const double* pts = p.xy;
  std::vector<double> cum(n, 0.0);
  for (size_t i = 1; i < n; ++i) cum[i] = cum[i - 1] + seg_len(pts + 2 * i - 2, pts + 2 * i);
  const double total = cum[n - 1];
  // A NaN or infinite length gives no usable positions along the path, so every output point
  // becomes NaN.
  if (!std::isfinite(total)) {
    std::fill(out, out + 2 * m, kNaN);
    return;
  }
  // These cases have no spacing to compute: m == 1 would divide by zero below, and a path without
  // length has one place only. All samples repeat the first vertex.
  if (n == 1 || total <= 0.0 || m == 1) {
    for (size_t k = 0; k < m; ++k) {
      out[2 * k] = pts[0];
      out[2 * k + 1] = pts[1];
    }
    return;
  }
  // The m samples include both ends, hence m - 1 gaps. A length of 10 with m = 5 gives 2.5, and
  // samples at 0, 2.5, 5, 7.5 and 10.
  const double step = total / static_cast<double>(m - 1);
  size_t seg = 0;  // current segment [seg, seg + 1]
  for (size_t k = 0; k + 1 < m; ++k) {
    // Multiplying afresh avoids the rounding error that repeated addition would gather. As t never
    // decreases, seg only moves forward and the whole loop is linear in n + m.
    const double t = static_cast<double>(k) * step;
    while (seg + 2 < n && cum[seg + 1] <= t) ++seg;
    const double len = cum[seg + 1] - cum[seg];
    const double f = len > 0.0 ? (t - cum[seg]) / len : 0.0;
    const double* a = pts + 2 * seg;
    out[2 * k] = a[0] + f * (a[2] - a[0]);
    out[2 * k + 1] = a[1] + f * (a[3] - a[1]);
  }
  // The end is copied, not interpolated, so it matches the last vertex exactly.
  out[2 * (m - 1)] = pts[2 * (n - 1)];
  out[2 * (m - 1) + 1] = pts[2 * (n - 1) + 1];
}

// ---- order ------------------------------------------------------------------

bool canonical_is_reversed(Path p) {
  if (p.n < 2) return false;
  const double fx = p.x(0), fy = p.y(0), lx = p.x(p.n - 1), ly = p.y(p.n - 1);
  // The canonical direction starts at the end with the smaller x, or the smaller y on a tie. A
  // path from (5,2) to (1,9) is reversed because 1 < 5; one whose ends coincide is left alone.
  return lx < fx || (lx == fx && ly < fy);
}

// out needs 2 * p.n doubles and must not overlap p, since the reversed copy would overwrite
// vertices it has yet to read.
void canonicalize(Path p, double* out) {
  if (!canonical_is_reversed(p)) {
    std::copy(p.xy, p.xy + 2 * p.n, out);
    return;
  }
  for (size_t i = 0; i < p.n; ++i) {
    out[2 * i] = p.x(p.n - 1 - i);
    out[2 * i + 1] = p.y(p.n - 1 - i);
  }
}

// ---- simplification ---------------------------------------------------------

std::vector<size_t> simplify_indices(Path p, double tol) {
  std::vector<size_t> idx;
  if (p.n == 0) return idx;
  if (p.n <= 2) {
    for (size_t i = 0; i < p.n; ++i) idx.push_back(i);
    return idx;
  }
  // Flags instead of a growing index list: spans are handled in stack order, but the final scan
  // still returns the indices ascending.
  std::vector<char> keep(p.n, 0);
  keep[0] = keep[p.n - 1] = 1;
  // Explicit stack of spans: no recursion depth to run out of on long paths.
  std::vector<std::pair<size_t, size_t>> stack{{0, p.n - 1}};
  while (!stack.empty()) {
    const auto [i, j] = stack.back();
    stack.pop_back();
    if (j <= i + 1) continue;
    // Starting below zero lets even a distance of 0 pick a vertex. NaN distances never win the
    // comparison, so if all are NaN, kmax stays i and the span is not split.
    double dmax = -1.0;
    size_t kmax = i;
    for (size_t k = i + 1; k < j; ++k) {
      const double d = seg_dist(p.xy + 2 * k, p.xy + 2 * i, p.xy + 2 * j);
      if (d > dmax) {
        dmax = d;
        kmax = k;
      }
    }
    // Splits at the farthest vertex only if it is strictly beyond tol. For (0,0), (5,3), (10,0)
    // the distance is 3: tol 1 keeps the middle vertex, tol 3 drops it.
    if (kmax != i && dmax > tol) {
      keep[kmax] = 1;
      stack.emplace_back(i, kmax);
      stack.emplace_back(kmax, j);
    }
  }
  for (size_t i = 0; i < p.n; ++i)
    if (keep[i]) idx.push_back(i);
  return idx;
}

std::vector<double> simplify(Path p, double tol) {
  const std::vector<size_t> idx = simplify_indices(p, tol);
  std::vector<double> out(2 * idx.size());
  for (size_t i = 0; i < idx.size(); ++i) {
    out[2 * i] = p.x(idx[i]);
    out[2 * i + 1] = p.y(idx[i]);
  }
  return out;
}

// ---- box --------------------------------------------------------------------

namespace {

// The sides count as inside.
inline bool inside(double x, double y, const Box& b) { return x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1; }

// The point at parameter t of a-b, put exactly on the side `side` it was cut
// at (0: x0, 1: x1, 2: y0, 3: y1; -1: t is 0 or 1, the vertex itself).
inline void cut_point(const double* a, const double* b, double t, int side, const Box& box, double* out) {
  if (side < 0) {
    // Copying the vertex avoids rounding, so pieces keep uncut vertices exactly as they were
    // given.
    const double* v = t == 0.0 ? a : b;
    out[0] = v[0];
    out[1] = v[1];
    return;
  }
  double x = a[0] + t * (b[0] - a[0]);
  double y = a[1] + t * (b[1] - a[1]);
  // Rounding can push the computed point slightly outside the box. The clamp pulls both
  // coordinates back, then the switch sets the cut coordinate to the side's exact value.
  x = std::clamp(x, box.x0, box.x1);
  y = std::clamp(y, box.y0, box.y1);
  switch (side) {
    case 0: x = box.x0; break;
    case 1: x = box.x1; break;
    case 2: y = box.y0; break;
    default: y = box.y1; break;
  }
  out[0] = x;
  out[1] = y;
}

}  // namespace

std::vector<std::vector<double>> clip_to_box(Path p, const Box& box) {
  std::vector<std::vector<double>> pieces;
  // Written as negated comparisons so that a box with NaN sides is refused along with an inverted
  // one.
  if (p.n == 0 || !(box.x0 <= box.x1) || !(box.y0 <= box.y1)) return pieces;
  if (p.n == 1) {
    if (inside(p.x(0), p.y(0), box)) pieces.push_back({p.x(0), p.y(0)});
    return pieces;
  }
  std::vector<double> cur;
  bool open = false;  // `cur` ends at the current segment's first vertex, inside
  auto flush = [&] {
    // Four numbers are two vertices, the least that makes a piece here. The clear after the move
    // puts cur back into a known empty state.
    if (cur.size() >= 4) pieces.push_back(std::move(cur));
    cur.clear();
    open = false;
  };
  for (size_t s = 0; s + 1 < p.n; ++s) {
    const double* a = p.xy + 2 * s;
    const double* b = a + 2;
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    // A segment with a NaN vertex is treated like one outside the box: it ends the current piece,
    // and a later segment may start a new one.
    bool rejected = std::isnan(a[0]) || std::isnan(a[1]) || std::isnan(b[0]) || std::isnan(b[1]);
    double t0 = 0.0, t1 = 1.0;
    int in_side = -1, out_side = -1;
    if (!rejected) {
      // Liang-Barsky: the parameter range of a + t (b - a) inside the box.
      const double pp[4] = {-dx, dx, -dy, dy};
      // Each entry is the distance from a to one side, negative when a lies beyond it. The order
      // matches the side numbers cut_point expects.
      const double qq[4] = {a[0] - box.x0, box.x1 - a[0], a[1] - box.y0, box.y1 - a[1]};
      for (int i = 0; i < 4 && !rejected; ++i) {
        // The segment runs parallel to this side, so it cannot cross it: it is either wholly
        // beyond the side or not limited by it.
        if (pp[i] == 0.0) {
          if (qq[i] < 0.0) rejected = true;
          continue;
        }
        const double r = qq[i] / pp[i];
        // Negative means the segment heads inwards across this side and can raise t0; positive
        // means outwards and can lower t1. In a box from 0 to 10 on both axes, (-5,5) to (15,5)
        // gets t0 = 5/20 and t1 = 15/20, so it is cut to (0,5) and (10,5).
        if (pp[i] < 0.0) {
          if (r > t1) rejected = true;
          else if (r > t0) {
            t0 = r;
            in_side = i;
          }
        } else {
          if (r < t0) rejected = true;
          else if (r < t1) {
            t1 = r;
            out_side = i;
          }
        }
      }
    }
    if (rejected) {
      if (open) flush();
      continue;
    }
    const bool degenerate = dx == 0.0 && dy == 0.0;
    if (t0 >= t1 && !degenerate) {
      // The segment only touches the box at one point: a piece that reached
      // it ends there; a lone touching point is no piece.
      if (open) flush();
      continue;
    }
    double pa[2], pb[2];
    cut_point(a, b, t0, in_side, box, pa);
    cut_point(a, b, t1, out_side, box, pb);
    // With a piece open, a is inside and already its last vertex, so only the segment's end has to
    // be added.
    if (!open) {
      cur.assign({pa[0], pa[1]});
    }
    cur.push_back(pb[0]);
    cur.push_back(pb[1]);
    open = out_side < 0;  // b itself is inside
    if (!open) flush();
  }
  // A path that ends inside the box leaves its last piece open.
  if (open) flush();
  return pieces;
}

bool on_border(double x, double y, const Box& b, double eps) {
  // Keeps out points that are level with a side but far from the box: for a box from 0 to 10,
  // (0,50) has x on the left side yet is no border point. NaN coordinates fail here too.
  if (!(x >= b.x0 - eps && x <= b.x1 + eps && y >= b.y0 - eps && y <= b.y1 + eps)) return false;
  return std::abs(x - b.x0) <= eps || std::abs(x - b.x1) <= eps || std::abs(y - b.y0) <= eps ||
         std::abs(y - b.y1) <= eps;
}

std::pair<bool, bool> touches_border(Path p, const Box& box, double eps) {
  if (p.n == 0) return {false, false};
  return {on_border(p.x(0), p.y(0), box, eps), on_border(p.x(p.n - 1), p.y(p.n - 1), box, eps)};
}

// ---- distances --------------------------------------------------------------

double endpoint_error(Path a, Path b) {
  // Both paths need at least one vertex, because the index of the last one is n - 1.
  const double* a0 = a.xy;
  const double* a1 = a.xy + 2 * (a.n - 1);
  const double* b0 = b.xy;
  const double* b1 = b.xy + 2 * (b.n - 1);
  const double same = 0.5 * (dist(a0, b0) + dist(a1, b1));
  const double swapped = 0.5 * (dist(a0, b1) + dist(a1, b0));
  // Checked by hand because std::min may return the other value when one is NaN.
  if (std::isnan(same) || std::isnan(swapped)) return kNaN;
  // The better pairing counts, so direction does not matter: (0,0) to (10,0) against the same line
  // reversed gives 10 for same, 0 for swapped, and so 0.
  return std::min(same, swapped);
}

double frechet_dir_invariant(Path a, Path b, size_t m) {
  // Computes the discrete Frechet distance between m evenly spaced samples of each path, for b as
  // given and reversed, and returns the smaller. m must be at least 1 and both paths need a
  // vertex.
  std::vector<double> ra(2 * m), rb(2 * m);
  resample_dense(a, m, ra.data());
  resample_dense(b, m, rb.data());
  // NaN has to be caught before the tables, where min and max could silently lose it.
  for (double v : ra)
    if (std::isnan(v)) return kNaN;
  for (double v : rb)
    if (std::isnan(v)) return kNaN;
  // Both directions of b at once: vertex j of reversed b is vertex m-1-j of
  // b, so one row of squared distances serves both coupling tables (kept one
  // row at a time, on squared distances: max and min commute with the root).
  std::vector<double> bx(m), by(m), d(m), fw(m), bw(m);
  for (size_t j = 0; j < m; ++j) {
    bx[j] = rb[2 * j];
    by[j] = rb[2 * j + 1];
  }
  auto dists = [&](const double* q) {
    for (size_t j = 0; j < m; ++j) {
      const double ex = q[0] - bx[j], ey = q[1] - by[j];
      d[j] = ex * ex + ey * ey;
    }
  };
  dists(ra.data());
  // In the first row only b advances, so each cell is the largest distance met so far.
  fw[0] = d[0];
  bw[0] = d[m - 1];
  for (size_t j = 1; j < m; ++j) {
    fw[j] = std::max(fw[j - 1], d[j]);
    bw[j] = std::max(bw[j - 1], d[m - 1 - j]);
  }
  for (size_t i = 1; i < m; ++i) {
    dists(ra.data() + 2 * i);
    // The rows are updated in place, so fu and bu save the previous row's value at j - 1, the
    // diagonal step, before it is overwritten.
    double fu = fw[0], bu = bw[0];
    fw[0] = std::max(fw[0], d[0]);
    bw[0] = std::max(bw[0], d[m - 1]);
    for (size_t j = 1; j < m; ++j) {
      const double f_up = fw[j], b_up = bw[j];
      // The cheapest way to reach this pair is from above, from the diagonal or from the left; the
      // pair's own distance then sets a floor.
      fw[j] = std::max(std::min(std::min(f_up, fu), fw[j - 1]), d[j]);
      bw[j] = std::max(std::min(std::min(b_up, bu), bw[j - 1]), d[m - 1 - j]);
      fu = f_up;
      bu = b_up;
    }
  }
  return std::sqrt(std::min(fw[m - 1], bw[m - 1]));
}

// ---- affine maps ------------------------------------------------------------

Affine affine_translate(double x0, double y0) {
  Affine t;
  // Entries 2 and 5 are the x and y offsets in the row-by-row 3 x 3 layout; the others keep
  // Affine's defaults.
  t.m[2] = x0;
  t.m[5] = y0;
  return t;
}

Affine affine_scale(double sx, double sy) {
  Affine t;
  t.m[0] = sx;
  t.m[4] = sy;
  return t;
}

Affine affine_compose(const Affine& second, const Affine& first) {
  Affine r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      // The product second * first applies first to a point before second. The order matters: a
      // shift by 3 followed by a scale by 2 takes x = 1 to 8, the other way round to 5.
      for (int k = 0; k < 3; ++k) s += second.m[3 * i + k] * first.m[3 * k + j];
      r.m[3 * i + j] = s;
    }
  return r;
}

void transform_points(Path p, const Affine& t, double* out) {
  const double* m = t.m;
  // With a bottom row of exactly 0, 0, 1 the divisor would be 1 for finite points, so the division
  // is skipped.
  const bool affine = m[6] == 0.0 && m[7] == 0.0 && m[8] == 1.0;
  for (size_t i = 0; i < p.n; ++i) {
    // Both coordinates are read before either is written, so out may be the path's own array.
    const double x = p.x(i), y = p.y(i);
    double nx = m[0] * x + m[1] * y + m[2];
    double ny = m[3] * x + m[4] * y + m[5];
    if (!affine) {
      const double w = m[6] * x + m[7] * y + m[8];
      nx /= w;
      ny /= w;
    }
    out[2 * i] = nx;
    out[2 * i + 1] = ny;
  }
}

}  // namespace kd::geom
