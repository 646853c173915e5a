#include "deform_sampling.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kd {
namespace attention {
namespace {

// The (up to) four cells a location falls between, with their bilinear
// weights and the weights' derivatives in x and y (pixel units).
struct Corners {
  int n = 0;
  int64_t row[4];
  float cw[4], dx[4], dy[4];
};

inline Corners corners_of(float u, float v, int64_t hl, int64_t wl, const bool* pad) {
  Corners c;
  // Canvas fraction -> pixel coordinate with centres at integers.
  const float x = u * static_cast<float>(wl) - 0.5f, y = v * static_cast<float>(hl) - 0.5f;
  // Outside [-1, size] no corner is inside (NaN fails every comparison).
  if (!(x >= -1.0f && x <= static_cast<float>(wl) && y >= -1.0f && y <= static_cast<float>(hl))) return c;
  const float fx0 = std::floor(x), fy0 = std::floor(y);
  const int64_t x0 = static_cast<int64_t>(fx0), y0 = static_cast<int64_t>(fy0);
  const float ax = x - fx0, ay = y - fy0, bx = 1.0f - ax, by = 1.0f - ay;
  const int64_t xs[2] = {x0, x0 + 1}, ys[2] = {y0, y0 + 1};
  const float wx[2] = {bx, ax}, wy[2] = {by, ay}, sx[2] = {-1.0f, 1.0f};
  for (int j = 0; j < 2; ++j) {
    if (ys[j] < 0 || ys[j] >= hl) continue;
    for (int i = 0; i < 2; ++i) {
      if (xs[i] < 0 || xs[i] >= wl) continue;
      if (pad && pad[ys[j] * wl + xs[i]]) continue;  // a padded row reads as zero
      c.row[c.n] = ys[j] * wl + xs[i];
      c.cw[c.n] = wx[i] * wy[j];
      c.dx[c.n] = sx[i] * wy[j];
      c.dy[c.n] = wx[i] * sx[j];
      ++c.n;
    }
  }
  return c;
}

// y += a · x over n values.
inline void axpy(float* __restrict y, const float* __restrict x, float a, int64_t n) {
  for (int64_t c = 0; c < n; ++c) y[c] += a * x[c];
}

// gy += a · g over n values; returns Σ v · g (eight partial sums, so that the
// loop runs in vector lanes).
inline float dot_axpy(const float* __restrict v, const float* __restrict g, float* __restrict gy, float a,
                      int64_t n) {
  float part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t c = 0;
  for (; c + 8 <= n; c += 8)
    for (int j = 0; j < 8; ++j) {
      part[j] += v[c + j] * g[c + j];
      gy[c + j] += a * g[c + j];
    }
  float dot = 0.0f;
  for (; c < n; ++c) {
    dot += v[c] * g[c];
    gy[c] += a * g[c];
  }
  for (int j = 0; j < 8; ++j) dot += part[j];
  return dot;
}

}  // namespace

bool all_finite(const float* x, int64_t n) {
  // x - x is 0 for a finite x and NaN otherwise: the sums stay 0 only when
  // every value is finite (eight of them, so that the loop runs in vector lanes).
  float part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) part[j] += x[i + j] - x[i + j];
  float acc = 0.0f;
  for (; i < n; ++i) acc += x[i] - x[i];
  for (int j = 0; j < 8; ++j) acc += part[j];
  return acc == 0.0f;
}

namespace {

// The loops below in the widest vectors the CPU has (chosen once at load time).
#define KD_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
// Bodies inlined into each of those clones.
#define KD_INLINE inline __attribute__((always_inline))

// Sixteen floats; GCC splits them into what each clone's vectors hold.
typedef float V16 __attribute__((vector_size(64)));
typedef float V8 __attribute__((vector_size(32)));
typedef float V4 __attribute__((vector_size(16)));

// (Vectors pass by reference: a 64-byte vector by value would change the
// calling convention between the clones.)
KD_INLINE void load16(V16& v, const float* p) { std::memcpy(&v, p, sizeof v); }
KD_INLINE void store16(float* p, const V16& v) { std::memcpy(p, &v, sizeof v); }
KD_INLINE float sum16(const V16& v) {
  const V8 a = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7) +
               __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
  const V4 b = __builtin_shufflevector(a, a, 0, 1, 2, 3) + __builtin_shufflevector(a, a, 4, 5, 6, 7);
  return (b[0] + b[2]) + (b[1] + b[3]);
}

// The sample locations and weights lie head-major, (B, H, L, Nq, P): a (b, h,
// l) piece of work reads them in order.  Offset of sample p of query q.
KD_INLINE int64_t sample_at(const SamplingDims& d, int64_t b, int64_t h, int64_t l, int64_t q) {
  return (((b * d.H + h) * d.L + l) * d.Nq + q) * d.P;
}

// Queries [q0, q1) of batch element b, head h.  K > 0: the head width is 16·K
// (the sums live in vector registers); 0: any width d.hd.
template <int K>
KD_INLINE void forward_queries(const SamplingDims& d, const float* value, const float* loc, const float* weights,
                               float* out, int64_t b, int64_t h, int64_t q0, int64_t q1) {
  const int64_t H = d.H, hd = d.hd, Nq = d.Nq, L = d.L, P = d.P;
  const int64_t vrow = H * hd;  // distance of memory rows
  const float* vb = value + b * d.S * vrow + h * hd;
  const bool* pb = d.pad ? d.pad + b * d.S : nullptr;
  for (int64_t q = q0; q < q1; ++q) {
    float* o = out + ((b * Nq + q) * H + h) * hd;
    V16 acc[K > 0 ? K : 1] = {};
    if constexpr (K == 0)
      for (int64_t c = 0; c < hd; ++c) o[c] = 0.0f;
    for (int64_t l = 0; l < L; ++l) {
      const float* vl = vb + d.start[l] * vrow;
      const bool* pl = pb ? pb + d.start[l] : nullptr;
      const int64_t s0 = sample_at(d, b, h, l, q);
      for (int64_t p = 0; p < P; ++p) {
        const Corners cs = corners_of(loc[2 * (s0 + p)], loc[2 * (s0 + p) + 1], d.h[l], d.w[l], pl);
        const float w = weights[s0 + p];
        for (int i = 0; i < cs.n; ++i) {
          const float* vr = vl + cs.row[i] * vrow;
          const float a = w * cs.cw[i];
          if constexpr (K > 0) {
            for (int k = 0; k < K; ++k) {
              V16 v;
              load16(v, vr + 16 * k);
              acc[k] += a * v;
            }
          } else {
            axpy(o, vr, a, hd);
          }
        }
      }
    }
    if constexpr (K > 0)
      for (int k = 0; k < K; ++k) store16(o + 16 * k, acc[k]);
  }
}

// Every query's samples of level l for batch element b, head h: the value
// gradient of that level's stretch and the location (`gloc`, canvas
// fractions) and weight (`gw`) gradients of its samples, head-major as the
// samples; no other (b, h, l) touches any of them.  K as in forward_queries.
template <int K>
KD_INLINE void backward_level(const SamplingDims& d, const float* value, const float* loc, const float* weights,
                              const float* gout, float* gvalue, float* gloc, float* gw, int64_t b, int64_t h,
                              int64_t l) {
  const int64_t H = d.H, hd = d.hd, Nq = d.Nq, P = d.P;
  const int64_t vrow = H * hd;
  const float* vl = value + (b * d.S + d.start[l]) * vrow + h * hd;
  float* gvl = gvalue + (b * d.S + d.start[l]) * vrow + h * hd;
  const bool* pl = d.pad ? d.pad + b * d.S + d.start[l] : nullptr;
  for (int64_t r = 0; r < d.h[l] * d.w[l]; ++r)
    for (int64_t c = 0; c < hd; ++c) gvl[r * vrow + c] = 0.0f;
  const float wl = static_cast<float>(d.w[l]), hl = static_cast<float>(d.h[l]);
  for (int64_t q = 0; q < Nq; ++q) {
    const float* g = gout + ((b * Nq + q) * H + h) * hd;
    V16 gq[K > 0 ? K : 1];
    if constexpr (K > 0)
      for (int k = 0; k < K; ++k) load16(gq[k], g + 16 * k);
    const int64_t s0 = sample_at(d, b, h, l, q);
    for (int64_t p = 0; p < P; ++p) {
      const int64_t s = s0 + p;
      const Corners cs = corners_of(loc[2 * s], loc[2 * s + 1], d.h[l], d.w[l], pl);
      const float w = weights[s];
      float sw = 0.0f, sx = 0.0f, sy = 0.0f;
      if constexpr (K > 0) {
        // Σ_i c_i (v_i · g) = (Σ_i c_i v_i) · g: three sums of rows, then
        // three dot products with the incoming gradient.
        V16 aw[K] = {}, ax[K] = {}, ay[K] = {};
        for (int i = 0; i < cs.n; ++i) {
          const float* vr = vl + cs.row[i] * vrow;
          float* gr = gvl + cs.row[i] * vrow;
          const float a = w * cs.cw[i];
          for (int k = 0; k < K; ++k) {
            V16 v, gv;
            load16(v, vr + 16 * k);
            load16(gv, gr + 16 * k);
            aw[k] += cs.cw[i] * v;
            ax[k] += cs.dx[i] * v;
            ay[k] += cs.dy[i] * v;
            gv += a * gq[k];
            store16(gr + 16 * k, gv);
          }
        }
        V16 tw = aw[0] * gq[0], tx = ax[0] * gq[0], ty = ay[0] * gq[0];
        for (int k = 1; k < K; ++k) {
          tw += aw[k] * gq[k];
          tx += ax[k] * gq[k];
          ty += ay[k] * gq[k];
        }
        sw = sum16(tw);
        sx = sum16(tx);
        sy = sum16(ty);
      } else {
        for (int i = 0; i < cs.n; ++i) {
          const float dot = dot_axpy(vl + cs.row[i] * vrow, g, gvl + cs.row[i] * vrow, w * cs.cw[i], hd);
          sw += cs.cw[i] * dot;
          sx += cs.dx[i] * dot;
          sy += cs.dy[i] * dot;
        }
      }
      gw[s] = sw;
      gloc[2 * s] = w * sx * wl;
      gloc[2 * s + 1] = w * sy * hl;
    }
  }
}

// One clone set per head width of 16 or 32 (the constant forms); any other
// width runs the run-time form.
#define KD_WIDTH_FORMS(NAME, K)                                                                                  \
  KD_VECTOR_CLONES void forward_queries_##NAME(const SamplingDims& d, const float* v, const float* lc,           \
                                               const float* w, float* o, int64_t b, int64_t h, int64_t q0,       \
                                               int64_t q1) {                                                     \
    forward_queries<K>(d, v, lc, w, o, b, h, q0, q1);                                                            \
  }                                                                                                              \
  KD_VECTOR_CLONES void backward_level_##NAME(const SamplingDims& d, const float* v, const float* lc,            \
                                              const float* w, const float* go, float* gv, float* gl, float* gw,  \
                                              int64_t b, int64_t h, int64_t l) {                                 \
    backward_level<K>(d, v, lc, w, go, gv, gl, gw, b, h, l);                                                     \
  }
KD_WIDTH_FORMS(16, 1)
KD_WIDTH_FORMS(32, 2)
KD_WIDTH_FORMS(any, 0)
#undef KD_WIDTH_FORMS

constexpr int64_t kQueryChunk = 64;

}  // namespace

bool deform_locations(const SamplingDims& d, const float* off, const float* logits, RefPoints ref, const float* wh,
                      float* loc, float* weights) {
  const int64_t H = d.H, L = d.L, P = d.P, LP = L * P;
#pragma omp parallel for schedule(static)
  for (int64_t bq = 0; bq < d.B * d.Nq; ++bq) {
    const int64_t b = bq / d.Nq, q = bq % d.Nq;
    for (int64_t h = 0; h < H; ++h) {
      const int64_t in = (bq * H + h) * LP;  // (b, q, h)'s first sample in the projections
      // softmax of the row: the max subtracted first, then one reciprocal of
      // the sum, as torch's CPU softmax does
      float mx = LP > 0 ? logits[in] : 0.0f;
      for (int64_t j = 1; j < LP; ++j) mx = logits[in + j] > mx ? logits[in + j] : mx;
      float sum = 0.0f;
      for (int64_t l = 0; l < L; ++l) {
        const float* r = ref.p + (ref.per_level ? (bq * L + l) * 2 : bq * 2);
        const int64_t s0 = sample_at(d, b, h, l, q);
        for (int64_t p = 0; p < P; ++p) {
          const int64_t k = in + l * P + p;
          loc[2 * (s0 + p)] = r[0] + off[2 * k] / wh[2 * l];
          loc[2 * (s0 + p) + 1] = r[1] + off[2 * k + 1] / wh[2 * l + 1];
          const float e = std::exp(logits[k] - mx);
          weights[s0 + p] = e;
          sum += e;
        }
      }
      const float inv = 1.0f / sum;
      for (int64_t l = 0; l < L; ++l) {
        const int64_t s0 = sample_at(d, b, h, l, q);
        for (int64_t p = 0; p < P; ++p) weights[s0 + p] *= inv;
      }
    }
  }
  return all_finite(loc, d.B * d.Nq * H * LP * 2) && all_finite(weights, d.B * d.Nq * H * LP);
}

void deform_sampling_forward(const SamplingDims& d, const float* value, const float* loc, const float* weights,
                             float* out) {
  auto* run = d.hd == 16 ? forward_queries_16 : d.hd == 32 ? forward_queries_32 : forward_queries_any;
  // (batch, head, chunk of queries): enough pieces to keep every thread busy
  const int64_t chunks = (d.Nq + kQueryChunk - 1) / kQueryChunk, items = d.B * d.H * chunks;
#pragma omp parallel for schedule(dynamic)
  for (int64_t it = 0; it < items; ++it) {
    const int64_t bh = it / chunks, q0 = (it % chunks) * kQueryChunk;
    run(d, value, loc, weights, out, bh / d.H, bh % d.H, q0, std::min(d.Nq, q0 + kQueryChunk));
  }
}

void deform_sampling_backward(const SamplingDims& d, const float* value, const float* loc, const float* weights,
                              const float* gout, const float* wh, bool ref_per_level, float* gvalue, float* gloc,
                              float* gw, float* goff, float* glogits, float* gref) {
  auto* run = d.hd == 16 ? backward_level_16 : d.hd == 32 ? backward_level_32 : backward_level_any;
  // Each (batch, head, level) owns its stretch of the value gradient: no two
  // threads add into the same place.
  const int64_t items = d.B * d.H * d.L;
#pragma omp parallel for schedule(dynamic)
  for (int64_t it = 0; it < items; ++it) {
    const int64_t bh = it / d.L;
    run(d, value, loc, weights, gout, gvalue, gloc, gw, bh / d.H, bh % d.H, it % d.L);
  }
  // Per (b, q): the reference points' share, the offsets' (loc = ref + off /
  // wh) and the logits' through the softmax, in the projections' order.
  const int64_t H = d.H, L = d.L, P = d.P, LP = L * P;
  const int64_t nref = ref_per_level ? L * 2 : 2;
#pragma omp parallel for schedule(static)
  for (int64_t bq = 0; bq < d.B * d.Nq; ++bq) {
    const int64_t b = bq / d.Nq, q = bq % d.Nq;
    float* gr = gref ? gref + bq * nref : nullptr;
    if (gr)
      for (int64_t j = 0; j < nref; ++j) gr[j] = 0.0f;
    for (int64_t h = 0; h < H; ++h) {
      const int64_t out = (bq * H + h) * LP;
      float dot = 0.0f;
      for (int64_t l = 0; l < L; ++l) {
        float* gl = gr ? gr + (ref_per_level ? l * 2 : 0) : nullptr;
        const int64_t s0 = sample_at(d, b, h, l, q);
        for (int64_t p = 0; p < P; ++p) {
          const float gx = gloc[2 * (s0 + p)], gy = gloc[2 * (s0 + p) + 1];
          if (gl) {
            gl[0] += gx;
            gl[1] += gy;
          }
          const int64_t k = out + l * P + p;
          goff[2 * k] = gx / wh[2 * l];
          goff[2 * k + 1] = gy / wh[2 * l + 1];
          glogits[k] = gw[s0 + p];
          dot += weights[s0 + p] * gw[s0 + p];
        }
      }
      // through the softmax: w ∘ (g − Σ w·g)
      for (int64_t l = 0; l < L; ++l) {
        const int64_t s0 = sample_at(d, b, h, l, q);
        for (int64_t p = 0; p < P; ++p) {
          const int64_t k = out + l * P + p;
          glogits[k] = weights[s0 + p] * (glogits[k] - dot);
        }
      }
    }
  }
}

}  // namespace attention
}  // namespace kd
