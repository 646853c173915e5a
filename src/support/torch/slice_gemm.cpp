#include "kd/slice_gemm.h"

// Fortran BLAS: the system's, the library torch itself calls.
extern "C" void sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
                       const float* alpha, const float* a, const int* lda, const float* b, const int* ldb,
                       const float* beta, float* c, const int* ldc);

namespace kd {

// Row-major C (m x n, ldc) = alpha · op(A) · op(B) + beta · C, as the
// column-major Cᵀ = op(B)ᵀ · op(A)ᵀ.
void gemm_rowmajor(bool ta, bool tb, int m, int n, int k, float alpha, const float* a, int lda, const float* b,
                   int ldb, float beta, float* c, int ldc) {
  const char tA = ta ? 'T' : 'N', tB = tb ? 'T' : 'N';
  sgemm_(&tB, &tA, &n, &m, &k, &alpha, b, &ldb, a, &lda, &beta, c, &ldc);
}

void slice_gemms(int64_t B, int64_t H, bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha,
                 const SliceMats& a, const SliceMats& b, float* c, int64_t c_sb, int64_t c_sh, int64_t c_ld,
                 const SliceMask& mask, float fill) {
  const int64_t total = B * H;
  // Inside the parallel region the BLAS runs each product on its caller's
  // thread; the thread count is the one torch set for this thread.
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < total; ++i) {
    const int64_t bi = i / H, hi = i % H;
    float* ci = c + bi * c_sb + hi * c_sh;
    gemm_rowmajor(trans_a, trans_b, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), alpha,
                  a.p + bi * a.sb + hi * a.sh, static_cast<int>(a.ld), b.p + bi * b.sb + hi * b.sh,
                  static_cast<int>(b.ld), 0.0f, ci, static_cast<int>(c_ld));
    if (mask.p) {
      const bool* mi = mask.p + bi * mask.sb + hi * mask.sh;
      for (int64_t r = 0; r < m; ++r) {
        const bool* mr = mi + r * mask.sr;
        float* cr = ci + r * c_ld;
        for (int64_t j = 0; j < n; ++j)
          if (mr[j * mask.sc]) cr[j] = fill;
      }
    }
  }
}

}  // namespace kd
