// Many small float32 matrix products at once: one per (b, h) slice of 4-D
// tensors, spread over the threads, each a single-threaded call of the
// system BLAS.  Plain C++ on pointers; the caller owns the memory.
#pragma once
#include <cstdint>

namespace kd {

// A row-major matrix per slice: slice (b, h) starts at p + b·sb + h·sh and
// its rows are `ld` elements apart (the columns are dense).
struct SliceMats {
  const float* p;
  int64_t sb, sh, ld;
};

// Where a boolean mask blocks an entry of a slice's product, the entry is set
// to `fill` after the product.  Strides in elements, any of them may be 0.
struct SliceMask {
  const bool* p = nullptr;
  int64_t sb = 0, sh = 0, sr = 0, sc = 0;
};

// One product on the caller's thread (inside a parallel region the BLAS runs
// single-threaded): row-major C (m x n, ldc) = alpha · op(A) · op(B) + beta · C.
void gemm_rowmajor(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a, int lda,
                   const float* b, int ldb, float beta, float* c, int ldc);

// For every slice (b, h) of B x H: C = alpha · op(A) · op(B) (m x n), with
// op(X) = Xᵀ where the flag says so.  C is written, never read.  Every size
// and leading dimension must fit a BLAS int (the caller checks).
void slice_gemms(int64_t B, int64_t H, bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha,
                 const SliceMats& a, const SliceMats& b, float* c, int64_t c_sb, int64_t c_sh, int64_t c_ld,
                 const SliceMask& mask = SliceMask(), float fill = 0.0f);

}  // namespace kd
