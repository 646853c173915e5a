// Attention whose keep mask gives every query one contiguous run of keys
// (no mask, a key padding at the end, the block-diagonal denoising mask):
// only the live blocks of the scores are ever computed.  Plain C++ on
// pointers, the work spread over torch's OpenMP threads in one parallel
// region per pass; every product a single-threaded call of the system BLAS.
#pragma once
#include <cstdint>
#include <vector>

#include "kd/slice_gemm.h"

namespace kd {

// A boolean keep mask (true = may attend) read in place: entry (b, h, r, c)
// is at p + b·sb + h·sh + r·sr + c·sc.  A stride of 0 repeats the entry; the
// mask then has one pattern for that dimension.
struct KeepMaskView {
  const bool* p = nullptr;
  int64_t sb = 0, sh = 0, sr = 0, sc = 0;
};

// Consecutive query rows [r0, r1) that attend to the same keys [lo, hi); their
// probabilities lie row after row (hi - lo each) from `off` within a slice's
// share of the packed buffer.  lo == hi: rows with nothing to attend.
struct AttnRun {
  int64_t r0, r1, lo, hi, off;
};

// The blocks of one call.  Mask slice (mb, mh) serves every (b, h) with
// b mod Bm = mb, h mod Hm = mh (Bm is 1 or B, Hm 1 or H).
struct AttnPlan {
  int64_t B = 0, H = 0, Nq = 0, S = 0, Bm = 1, Hm = 1;
  std::vector<std::vector<AttnRun>> runs;  // per mask slice, in row order
  std::vector<int64_t> base;               // per (b, h): start of its share of the packed buffer
  int64_t total = 0;                       // packed entries of all (b, h)
  // work items: a tile of a run's rows, and a block of keys with the runs that see it
  struct Tile {
    int64_t slice, run, r0, r1;
  };
  struct KeyBlock {
    int64_t slice, c0, c1;
    std::vector<int64_t> runs;
  };
  std::vector<Tile> tiles;          // per mask slice
  std::vector<KeyBlock> key_blocks;  // per mask slice
  std::vector<int64_t> tile_start, block_start;  // per mask slice: its first tile / key block
};

// Builds the plan for a (B, H, Nq, S) attention; `mask` null means every key.
// False when some row's keys are not one contiguous run (the caller takes the
// dense way).  Sizes must fit a BLAS int (the caller checks).
bool plan_block_attention(int64_t B, int64_t H, int64_t Nq, int64_t S, const KeepMaskView* mask, AttnPlan& plan);

// Rows of a (b, h) slice's matrix, written: slice (b, h) starts at
// p + b·sb + h·sh, rows `ld` apart, columns dense.
struct SliceOut {
  float* p;
  int64_t sb, sh, ld;
};

// out = softmax(scale · Q·Kᵀ over the live keys) · V; dead rows get zeros.
// `probs` (plan.total floats) receives the probabilities when not null.
void block_attention_forward(const AttnPlan& plan, int64_t E, int64_t Ev, float scale, const SliceMats& q,
                             const SliceMats& k, const SliceMats& v, const SliceOut& out, float* probs);

// Gradients from the probabilities of the forward pass; `scratch` holds
// plan.total floats.  dq, dk, dv are written whole.
void block_attention_backward(const AttnPlan& plan, int64_t E, int64_t Ev, float scale, const SliceMats& q,
                              const SliceMats& k, const SliceMats& v, const SliceMats& go, const float* probs,
                              float* scratch, const SliceOut& dq, const SliceOut& dk, const SliceOut& dv);

}  // namespace kd
