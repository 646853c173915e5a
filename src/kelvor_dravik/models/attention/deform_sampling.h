// Bilinear multi-level sampling of the deformable attention, fused with its
// weighted sum and with the arithmetic that makes the sample locations and
// weights out of the query projections: plain C++ on float32 arrays, OpenMP
// over (batch, head) and chunks of queries (forward) or levels (backward).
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

// The reference points: (B, Nq, 2) for every level, or (B, Nq, L, 2) one per level.
struct RefPoints {
  const float* p;
  bool per_level;
};

// Sample locations and weights from the raw query projections, all dense:
// off (B, Nq, H, L, P, 2) in level pixels, logits (B, Nq, H, L·P), wh (L, 2)
// rows [w, h].  loc = ref + off / wh (the same float operations as the
// broadcast tensor expression) and weights = the softmax of each (b, q, h)'s
// L·P logits, both head-major: loc (B, H, L, Nq, P, 2), weights (B, H, L, Nq,
// P).  False when some location or weight is not finite (the buffers are then
// written but meaningless).
bool deform_locations(const SamplingDims& d, const float* off, const float* logits, RefPoints ref, const float* wh,
                      float* loc, float* weights);

// value (B, S, H, hd), loc canvas fractions (x, y) and weights as
// deform_locations writes them, all dense.  out (B, Nq, H, hd) = Σ_l,p weight ·
// bilinear sample of level l at loc (pixel centres at (i + 0.5) / size,
// corners outside the level count as zero), the same sample grid_sample
// takes with corners not aligned and zero padding.  The locations must be
// finite (a non-finite one samples nothing here).  Padded rows count as zero.
void deform_sampling_forward(const SamplingDims& d, const float* value, const float* loc, const float* weights,
                             float* out);

// Gradients of deform_locations + deform_sampling_forward for the incoming
// gradient `gout` (B, Nq, H, hd), all written whole: `gvalue` (B, S, H, hd;
// zero on padded rows), `goff` (as off), `glogits` (as logits) and, when not
// null, `gref` (as the reference points of `ref_per_level`).  `gloc` and `gw`
// are scratch of the sizes of loc and weights.
void deform_sampling_backward(const SamplingDims& d, const float* value, const float* loc, const float* weights,
                              const float* gout, const float* wh, bool ref_per_level, float* gvalue, float* gloc,
                              float* gw, float* goff, float* glogits, float* gref);

// True when none of the n values is NaN or infinite.
bool all_finite(const float* x, int64_t n);

}  // namespace attention
}  // namespace kd
