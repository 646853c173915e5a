#include "deform_sampling.h"

#include <algorithm>
#include <cmath>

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

// Queries [q0, q1) of batch element b, head h.
KD_VECTOR_CLONES void forward_queries(const SamplingDims& d, const float* value, const float* loc,
                                      const float* weights, float* out, int64_t b, int64_t h, int64_t q0,
                                      int64_t q1) {
  const int64_t H = d.H, hd = d.hd, Nq = d.Nq, L = d.L, P = d.P;
  const int64_t vrow = H * hd;  // distance of memory rows
  const float* vb = value + b * d.S * vrow + h * hd;
  const bool* pb = d.pad ? d.pad + b * d.S : nullptr;
  for (int64_t q = q0; q < q1; ++q) {
    const int64_t qh = (b * Nq + q) * H + h;
    const float* lq = loc + qh * L * P * 2;
    const float* wq = weights + qh * L * P;
    float* o = out + qh * hd;
    for (int64_t c = 0; c < hd; ++c) o[c] = 0.0f;
    for (int64_t l = 0; l < L; ++l) {
      const float* vl = vb + d.start[l] * vrow;
      const bool* pl = pb ? pb + d.start[l] : nullptr;
      for (int64_t p = 0; p < P; ++p) {
        const int64_t k = l * P + p;
        const Corners cs = corners_of(lq[2 * k], lq[2 * k + 1], d.h[l], d.w[l], pl);
        for (int i = 0; i < cs.n; ++i) axpy(o, vl + cs.row[i] * vrow, wq[k] * cs.cw[i], hd);
      }
    }
  }
}

// Every query's samples of level l for batch element b, head h: the value
// gradient of that level's stretch and the location and weight gradients of
// its samples, which no other (b, h, l) touches.
KD_VECTOR_CLONES void backward_level(const SamplingDims& d, const float* value, const float* loc,
                                     const float* weights, const float* gout, float* gvalue, float* gloc,
                                     float* gweights, int64_t b, int64_t h, int64_t l) {
  const int64_t H = d.H, hd = d.hd, Nq = d.Nq, L = d.L, P = d.P;
  const int64_t vrow = H * hd;
  const float* vl = value + (b * d.S + d.start[l]) * vrow + h * hd;
  float* gvl = gvalue + (b * d.S + d.start[l]) * vrow + h * hd;
  const bool* pl = d.pad ? d.pad + b * d.S + d.start[l] : nullptr;
  for (int64_t r = 0; r < d.h[l] * d.w[l]; ++r)
    for (int64_t c = 0; c < hd; ++c) gvl[r * vrow + c] = 0.0f;
  for (int64_t q = 0; q < Nq; ++q) {
    const int64_t qh = (b * Nq + q) * H + h;
    const float* lq = loc + qh * L * P * 2;
    const float* wq = weights + qh * L * P;
    const float* g = gout + qh * hd;
    float* glq = gloc + qh * L * P * 2;
    float* gwq = gweights + qh * L * P;
    for (int64_t p = 0; p < P; ++p) {
      const int64_t k = l * P + p;
      const Corners cs = corners_of(lq[2 * k], lq[2 * k + 1], d.h[l], d.w[l], pl);
      float gw = 0.0f, gx = 0.0f, gy = 0.0f;
      for (int i = 0; i < cs.n; ++i) {
        const float dot = dot_axpy(vl + cs.row[i] * vrow, g, gvl + cs.row[i] * vrow, wq[k] * cs.cw[i], hd);
        gw += cs.cw[i] * dot;
        gx += cs.dx[i] * dot;
        gy += cs.dy[i] * dot;
      }
      gwq[k] = gw;
      glq[2 * k] = wq[k] * gx * static_cast<float>(d.w[l]);
      glq[2 * k + 1] = wq[k] * gy * static_cast<float>(d.h[l]);
    }
  }
}

constexpr int64_t kQueryChunk = 64;

}  // namespace

void deform_sampling_forward(const SamplingDims& d, const float* value, const float* loc, const float* weights,
                             float* out) {
  // (batch, head, chunk of queries): enough pieces to keep every thread busy
  const int64_t chunks = (d.Nq + kQueryChunk - 1) / kQueryChunk, items = d.B * d.H * chunks;
#pragma omp parallel for schedule(dynamic)
  for (int64_t it = 0; it < items; ++it) {
    const int64_t bh = it / chunks, q0 = (it % chunks) * kQueryChunk;
    forward_queries(d, value, loc, weights, out, bh / d.H, bh % d.H, q0, std::min(d.Nq, q0 + kQueryChunk));
  }
}

void deform_sampling_backward(const SamplingDims& d, const float* value, const float* loc, const float* weights,
                              const float* gout, float* gvalue, float* gloc, float* gweights) {
  // Each (batch, head, level) owns its stretch of the value gradient: no two
  // threads add into the same place.
  const int64_t items = d.B * d.H * d.L;
#pragma omp parallel for schedule(dynamic)
  for (int64_t it = 0; it < items; ++it) {
    const int64_t bh = it / d.L;
    backward_level(d, value, loc, weights, gout, gvalue, gloc, gweights, bh / d.H, bh % d.H, it % d.L);
  }
}

}  // namespace attention
}  // namespace kd
