// Bilinear multi-level sampling of the deformable attention, fused with its
// weighted sum: plain C++ on float32 arrays, OpenMP over (batch, head) and
// chunks of queries (forward) or levels (backward).
#pragma once
#include <cstdint>
#include <vector>

namespace kd {
namespace attention {

// Sizes of one call.  Level l is the h[l] x w[l] stretch of the flattened
// memory starting at row start[l].
struct SamplingDims {
  int64_t B, S, H, hd, Nq, L, P;
  std::vector<int64_t> h, w, start;
  const bool* pad = nullptr;  // (B, S) dense, true = padded memory row (reads as zero), or none
};

// value (B, S, H, hd), loc (B, Nq, H, L, P, 2) canvas fractions (x, y),
// weights (B, Nq, H, L, P), all dense.  out (B, Nq, H, hd) = Σ_l,p weight ·
// bilinear sample of level l at loc (pixel centres at (i + 0.5) / size,
// corners outside the level count as zero), the same sample grid_sample
// takes with corners not aligned and zero padding.  The locations must be
// finite (a non-finite one samples nothing here).  Padded rows count as zero.
void deform_sampling_forward(const SamplingDims& d, const float* value, const float* loc, const float* weights,
                             float* out);

// Gradients of the forward for the incoming gradient `gout` (B, Nq, H, hd):
// `gvalue` (B, S, H, hd; zero on padded rows), `gloc` and `gweights`, all
// written whole.
void deform_sampling_backward(const SamplingDims& d, const float* value, const float* loc, const float* weights,
                              const float* gout, float* gvalue, float* gloc, float* gweights);

// True when none of the n values is NaN or infinite.
bool all_finite(const float* x, int64_t n);

}  // namespace attention
}  // namespace kd
