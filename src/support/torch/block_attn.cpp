#include "kd/block_attn.h"

#include <algorithm>
#include <cstring>

namespace kd {
namespace {

// ------------------------------------------------------------ mask rows

constexpr uint64_t kOnes = 0x0101010101010101ull;

// First index in [i, n) of a dense boolean row whose entry is not `v`, n if none.
int64_t find_not(const bool* p, int64_t i, int64_t n, bool v) {
  const uint64_t pattern = v ? kOnes : 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != pattern) break;
  }
  for (; i < n; ++i)
    if (p[i] != v) return i;
  return n;
}

// The keys [lo, hi) of one mask row if they are one contiguous run (lo == hi
// when the row keeps nothing); false otherwise.
bool row_run(const bool* p, int64_t sc, int64_t S, int64_t& lo, int64_t& hi) {
  if (sc == 0) {
    lo = 0;
    hi = p[0] ? S : 0;
    return true;
  }
  if (sc == 1) {
    lo = find_not(p, 0, S, false);
    hi = find_not(p, lo, S, true);
    return find_not(p, hi, S, false) == S;
  }
  int64_t j = 0;
  while (j < S && !p[j * sc]) ++j;
  lo = j;
  while (j < S && p[j * sc]) ++j;
  hi = j;
  while (j < S && !p[j * sc]) ++j;
  return j == S;
}

// ------------------------------------------------------------ softmax

// exp(x) for x <= 0 in a form the compiler vectorises (range reduction to
// 2^n · e^r, |r| <= ln2/2, and a degree-6 polynomial; relative error ~1e-7).
// Below -87 the result is ~1e-38 instead of a denormal or 0.
inline float exp_neg(float x) {
  x = std::max(x, -87.0f);
  const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;  // round to nearest
  const float r = x - n * 0.693359375f + n * 2.12194440e-4f;
  float y = 1.9875691500e-4f;
  y = y * r + 1.3981999507e-3f;
  y = y * r + 8.3334519073e-3f;
  y = y * r + 4.1665795894e-2f;
  y = y * r + 1.6666665459e-1f;
  y = y * r + 5.0000001201e-1f;
  y = y * r * r + r + 1.0f;
  union {
    int32_t i;
    float f;
  } scale;  // 2^n (GCC defines reading the other member of a union)
  scale.i = (static_cast<int32_t>(n) + 127) << 23;
  return y * scale.f;
}

// The row loops in the widest vectors the CPU has (chosen once at load time).
#define KD_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

KD_VECTOR_CLONES void softmax_rows(float* x, int64_t m, int64_t n) {
  for (int64_t r = 0; r < m; ++r) {
    float* row = x + r * n;
    float mx = row[0];
#pragma omp simd reduction(max : mx)
    for (int64_t j = 0; j < n; ++j) mx = row[j] > mx ? row[j] : mx;
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (int64_t j = 0; j < n; ++j) {
      const float e = exp_neg(row[j] - mx);
      row[j] = e;
      sum += e;
    }
    const float inv = 1.0f / sum;
#pragma omp simd
    for (int64_t j = 0; j < n; ++j) row[j] *= inv;
  }
}

// dS = P ∘ (dP − Σ_j P·dP) row by row, in place of dP.
KD_VECTOR_CLONES void softmax_grad_rows(const float* p, float* d, int64_t m, int64_t n) {
  for (int64_t r = 0; r < m; ++r) {
    const float* pr = p + r * n;
    float* dr = d + r * n;
    float dot = 0.0f;
#pragma omp simd reduction(+ : dot)
    for (int64_t j = 0; j < n; ++j) dot += pr[j] * dr[j];
#pragma omp simd
    for (int64_t j = 0; j < n; ++j) dr[j] = pr[j] * (dr[j] - dot);
  }
}

void zero_rows(float* p, int64_t ld, int64_t r0, int64_t r1, int64_t cols) {
  for (int64_t r = r0; r < r1; ++r) std::fill(p + r * ld, p + r * ld + cols, 0.0f);
}

int as_int(int64_t v) { return static_cast<int>(v); }

// A tile's rows should keep their scores in the core's cache.
int64_t tile_rows(int64_t n) { return std::max<int64_t>(16, std::min<int64_t>(128, (int64_t(64) * 1024) / std::max<int64_t>(n, 1))); }
constexpr int64_t kKeyBlock = 128;

struct Item {
  int64_t bh, idx;
};

// (b, h, work item of its mask slice) for every slice.
std::vector<Item> items_of(const AttnPlan& plan, const std::vector<int64_t>& start, size_t count_all) {
  std::vector<Item> items;
  const int64_t slices = plan.Bm * plan.Hm;
  for (int64_t b = 0; b < plan.B; ++b)
    for (int64_t h = 0; h < plan.H; ++h) {
      const int64_t s = (b % plan.Bm) * plan.Hm + (h % plan.Hm);
      const int64_t end = s + 1 < slices ? start[s + 1] : static_cast<int64_t>(count_all);
      for (int64_t i = start[s]; i < end; ++i) items.push_back({b * plan.H + h, i});
    }
  return items;
}

// A row tile's work item resolved: its (b, h), the tile, the tile's run and the
// m x n of its scores (n == 0: rows with nothing to attend).
struct TileWork {
  int64_t bh, b, h;
  const AttnPlan::Tile& t;
  const AttnRun& run;
  int64_t m, n;
};

TileWork tile_work(const AttnPlan& plan, const Item& item) {
  const AttnPlan::Tile& t = plan.tiles[item.idx];
  const AttnRun& run = plan.runs[t.slice][t.run];
  return {item.bh, item.bh / plan.H, item.bh % plan.H, t, run, t.r1 - t.r0, run.hi - run.lo};
}

}  // namespace

bool plan_block_attention(int64_t B, int64_t H, int64_t Nq, int64_t S, const KeepMaskView* mask, AttnPlan& plan) {
  plan = AttnPlan();
  plan.B = B;
  plan.H = H;
  plan.Nq = Nq;
  plan.S = S;
  plan.Bm = mask && mask->sb != 0 ? B : 1;
  plan.Hm = mask && mask->sh != 0 ? H : 1;
  const int64_t slices = plan.Bm * plan.Hm;
  plan.runs.resize(slices);
  if (!mask) {
    plan.runs[0].push_back({0, Nq, 0, S, 0});
  } else {
    // rows of one pattern (row stride 0) are analysed once
    const int64_t rows = mask->sr == 0 ? 1 : Nq;
    std::vector<int64_t> lo(slices * rows), hi(slices * rows);
    int bad = 0;
#pragma omp parallel for schedule(static) reduction(| : bad)
    for (int64_t i = 0; i < slices * rows; ++i) {
      const int64_t s = i / rows, r = i % rows;
      const bool* p = mask->p + (s / plan.Hm) * mask->sb + (s % plan.Hm) * mask->sh + r * mask->sr;
      if (!row_run(p, mask->sc, S, lo[i], hi[i])) bad = 1;
    }
    if (bad) return false;
    for (int64_t s = 0; s < slices; ++s) {
      std::vector<AttnRun>& runs = plan.runs[s];
      for (int64_t r = 0; r < Nq; ++r) {
        const int64_t i = s * rows + (rows == 1 ? 0 : r);
        if (!runs.empty() && runs.back().lo == lo[i] && runs.back().hi == hi[i])
          runs.back().r1 = r + 1;
        else
          runs.push_back({r, r + 1, lo[i], hi[i], 0});
      }
      // rows of their own keys each: blocks this thin would be slower than the dense way
      if (static_cast<int64_t>(runs.size()) * 8 > Nq && runs.size() > 4) return false;
    }
  }
  std::vector<int64_t> live(slices, 0);
  for (int64_t s = 0; s < slices; ++s) {
    int64_t off = 0;
    for (AttnRun& run : plan.runs[s]) {
      run.off = off;
      off += (run.r1 - run.r0) * (run.hi - run.lo);
    }
    live[s] = off;
    plan.tile_start.push_back(static_cast<int64_t>(plan.tiles.size()));
    for (int64_t ri = 0; ri < static_cast<int64_t>(plan.runs[s].size()); ++ri) {
      const AttnRun& run = plan.runs[s][ri];
      const int64_t tm = tile_rows(run.hi - run.lo);
      for (int64_t r = run.r0; r < run.r1; r += tm) plan.tiles.push_back({s, ri, r, std::min(run.r1, r + tm)});
    }
    // key blocks: split at every run's ends, so that a run covers a block whole or not at all
    std::vector<int64_t> cuts{0, S};
    for (const AttnRun& run : plan.runs[s])
      if (run.lo < run.hi) {
        cuts.push_back(run.lo);
        cuts.push_back(run.hi);
      }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    plan.block_start.push_back(static_cast<int64_t>(plan.key_blocks.size()));
    for (size_t c = 0; c + 1 < cuts.size(); ++c)
      for (int64_t c0 = cuts[c]; c0 < cuts[c + 1]; c0 += kKeyBlock) {
        AttnPlan::KeyBlock kb{s, c0, std::min(cuts[c + 1], c0 + kKeyBlock), {}};
        for (int64_t ri = 0; ri < static_cast<int64_t>(plan.runs[s].size()); ++ri) {
          const AttnRun& run = plan.runs[s][ri];
          if (run.lo <= kb.c0 && kb.c1 <= run.hi) kb.runs.push_back(ri);
        }
        plan.key_blocks.push_back(std::move(kb));
      }
  }
  plan.base.resize(B * H);
  int64_t total = 0;
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < H; ++h) {
      plan.base[b * H + h] = total;
      total += live[(b % plan.Bm) * plan.Hm + (h % plan.Hm)];
    }
  plan.total = total;
  return true;
}

void block_attention_forward(const AttnPlan& plan, int64_t E, int64_t Ev, float scale, const SliceMats& q,
                             const SliceMats& k, const SliceMats& v, const SliceOut& out, float* probs) {
  const std::vector<Item> items = items_of(plan, plan.tile_start, plan.tiles.size());
  const int64_t count = static_cast<int64_t>(items.size());
#pragma omp parallel
  {
    std::vector<float> local;
#pragma omp for schedule(dynamic)
    for (int64_t it = 0; it < count; ++it) {
      const auto [bh, b, h, t, run, m, n] = tile_work(plan, items[it]);
      float* o = out.p + b * out.sb + h * out.sh;
      if (n == 0) {
        zero_rows(o, out.ld, t.r0, t.r1, Ev);
        continue;
      }
      float* s;
      if (probs) {
        s = probs + plan.base[bh] + run.off + (t.r0 - run.r0) * n;
      } else {
        if (static_cast<int64_t>(local.size()) < m * n) local.resize(m * n);
        s = local.data();
      }
      const float* qp = q.p + b * q.sb + h * q.sh + t.r0 * q.ld;
      const float* kp = k.p + b * k.sb + h * k.sh + run.lo * k.ld;
      const float* vp = v.p + b * v.sb + h * v.sh + run.lo * v.ld;
      gemm_rowmajor(false, true, as_int(m), as_int(n), as_int(E), scale, qp, as_int(q.ld), kp, as_int(k.ld), 0.0f,
                    s, as_int(n));
      softmax_rows(s, m, n);
      gemm_rowmajor(false, false, as_int(m), as_int(Ev), as_int(n), 1.0f, s, as_int(n), vp, as_int(v.ld), 0.0f,
                    o + t.r0 * out.ld, as_int(out.ld));
    }
  }
}

void block_attention_backward(const AttnPlan& plan, int64_t E, int64_t Ev, float scale, const SliceMats& q,
                              const SliceMats& k, const SliceMats& v, const SliceMats& go, const float* probs,
                              float* scratch, const SliceOut& dq, const SliceOut& dk, const SliceOut& dv) {
  const std::vector<Item> tiles = items_of(plan, plan.tile_start, plan.tiles.size());
  const std::vector<Item> blocks = items_of(plan, plan.block_start, plan.key_blocks.size());
  const int64_t n_tiles = static_cast<int64_t>(tiles.size()), n_blocks = static_cast<int64_t>(blocks.size());
#pragma omp parallel
  {
    // rows: dP = dO·Vᵀ, dS = softmax backward, dQ = s·dS·K
#pragma omp for schedule(dynamic)
    for (int64_t it = 0; it < n_tiles; ++it) {
      const auto [bh, b, h, t, run, m, n] = tile_work(plan, tiles[it]);
      float* dqp = dq.p + b * dq.sb + h * dq.sh;
      if (n == 0) {
        zero_rows(dqp, dq.ld, t.r0, t.r1, E);
        continue;
      }
      const int64_t off = plan.base[bh] + run.off + (t.r0 - run.r0) * n;
      float* ds = scratch + off;
      const float* gp = go.p + b * go.sb + h * go.sh + t.r0 * go.ld;
      const float* kp = k.p + b * k.sb + h * k.sh + run.lo * k.ld;
      const float* vp = v.p + b * v.sb + h * v.sh + run.lo * v.ld;
      gemm_rowmajor(false, true, as_int(m), as_int(n), as_int(Ev), 1.0f, gp, as_int(go.ld), vp, as_int(v.ld), 0.0f,
                    ds, as_int(n));
      softmax_grad_rows(probs + off, ds, m, n);
      gemm_rowmajor(false, false, as_int(m), as_int(E), as_int(n), scale, ds, as_int(n), kp, as_int(k.ld), 0.0f,
                    dqp + t.r0 * dq.ld, as_int(dq.ld));
    }
    // key blocks: dK = s·dSᵀ·Q and dV = Pᵀ·dO, summed over the runs that see them
#pragma omp for schedule(dynamic)
    for (int64_t it = 0; it < n_blocks; ++it) {
      const int64_t bh = blocks[it].bh, b = bh / plan.H, h = bh % plan.H;
      const AttnPlan::KeyBlock& kb = plan.key_blocks[blocks[it].idx];
      const int64_t c = kb.c1 - kb.c0;
      float* dkp = dk.p + b * dk.sb + h * dk.sh + kb.c0 * dk.ld;
      float* dvp = dv.p + b * dv.sb + h * dv.sh + kb.c0 * dv.ld;
      if (kb.runs.empty()) {
        zero_rows(dkp, dk.ld, 0, c, E);
        zero_rows(dvp, dv.ld, 0, c, Ev);
        continue;
      }
      float beta = 0.0f;
      for (int64_t ri : kb.runs) {
        const AttnRun& run = plan.runs[kb.slice][ri];
        const int64_t R = run.r1 - run.r0, n = run.hi - run.lo;
        const int64_t off = plan.base[bh] + run.off + (kb.c0 - run.lo);
        const float* qp = q.p + b * q.sb + h * q.sh + run.r0 * q.ld;
        const float* gp = go.p + b * go.sb + h * go.sh + run.r0 * go.ld;
        gemm_rowmajor(true, false, as_int(c), as_int(E), as_int(R), scale, scratch + off, as_int(n), qp, as_int(q.ld),
                      beta, dkp, as_int(dk.ld));
        gemm_rowmajor(true, false, as_int(c), as_int(Ev), as_int(R), 1.0f, probs + off, as_int(n), gp,
                      as_int(go.ld), beta, dvp, as_int(dv.ld));
        beta = 1.0f;
      }
    }
  }
}

}  // namespace kd
