#include "pixels.h"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace kd::tilewalk {

namespace {

// n interleaved pixels at src to the planes r, g, b: float(v) / 255.0f.
void convert_scalar(const uint8_t* src, int64_t n, float* r, float* g, float* b) {
  for (int64_t i = 0; i < n; ++i) {
    r[i] = static_cast<float>(src[3 * i]) / 255.0f;
    g[i] = static_cast<float>(src[3 * i + 1]) / 255.0f;
    b[i] = static_cast<float>(src[3 * i + 2]) / 255.0f;
  }
}

// 16 bytes to 16 floats v / 255.0f (the same IEEE division as the scalar
// loop, four lanes at a time).
__attribute__((target("ssse3"))) inline void bytes_to_floats(__m128i v, float* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128 d = _mm_set1_ps(255.0f);
  const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
  _mm_storeu_ps(out, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)), d));
  _mm_storeu_ps(out + 4, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)), d));
  _mm_storeu_ps(out + 8, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)), d));
  _mm_storeu_ps(out + 12, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)), d));
}

// Byte shuffles gathering channel c of 16 pixels from the three 16-byte
// vectors holding them: byte k of the result is byte 3k + c of the 48, taken
// from vector (3k + c) / 16; the other vectors give 0 there (index 0x80).
struct Gather {
  alignas(16) uint8_t idx[3][3][16];  // [channel][vector][byte]
  Gather() {
    for (int c = 0; c < 3; ++c)
      for (int v = 0; v < 3; ++v)
        for (int k = 0; k < 16; ++k) {
          const int at = 3 * k + c - 16 * v;
          idx[c][v][k] = (at >= 0 && at < 16) ? static_cast<uint8_t>(at) : 0x80;
        }
  }
};

// The same with SSSE3 byte shuffles, 16 pixels at a time, each channel's 16
// bytes turned into floats by `to_floats` (inlined where the caller's
// instruction set allows).
template <void (*to_floats)(__m128i, float*)>
__attribute__((target("ssse3"), always_inline)) inline void convert_shuffled(const uint8_t* src, int64_t n, float* r,
                                                                              float* g, float* b) {
  static const Gather gather;
  __m128i m[3][3];
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 3; ++v) m[c][v] = _mm_load_si128(reinterpret_cast<const __m128i*>(gather.idx[c][v]));
  float* planes[3] = {r, g, b};
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i* p = reinterpret_cast<const __m128i*>(src + 3 * i);
    const __m128i v0 = _mm_loadu_si128(p), v1 = _mm_loadu_si128(p + 1), v2 = _mm_loadu_si128(p + 2);
    for (int c = 0; c < 3; ++c) {
      const __m128i x = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v0, m[c][0]), _mm_shuffle_epi8(v1, m[c][1])),
                                     _mm_shuffle_epi8(v2, m[c][2]));
      to_floats(x, planes[c] + i);
    }
  }
  convert_scalar(src + 3 * i, n - i, r + i, g + i, b + i);
}

__attribute__((target("ssse3"))) void convert_ssse3(const uint8_t* src, int64_t n, float* r, float* g, float* b) {
  convert_shuffled<bytes_to_floats>(src, n, r, g, b);
}

// AVX2 + FMA: the same shuffles, 16 pixels at a time, each value widened to
// eight lanes and divided by 255 as q = v * (1/255) corrected by one fused
// step with the exact remainder v - q * 255 (a division costs several times a
// multiply).  Used only where the start-up check below finds it equal, bit
// for bit, to the division for every byte value.
__attribute__((target("avx2,fma"))) inline void bytes_to_floats_fma(__m128i v, float* out) {
  const __m256 inv = _mm256_set1_ps(1.0f / 255.0f), d = _mm256_set1_ps(255.0f);
  const __m256 lo = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v));
  const __m256 hi = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(v, 8)));
  const __m256 qlo = _mm256_mul_ps(lo, inv), qhi = _mm256_mul_ps(hi, inv);
  _mm256_storeu_ps(out, _mm256_fmadd_ps(_mm256_fnmadd_ps(qlo, d, lo), inv, qlo));
  _mm256_storeu_ps(out + 8, _mm256_fmadd_ps(_mm256_fnmadd_ps(qhi, d, hi), inv, qhi));
}

__attribute__((target("avx2,fma"))) void convert_avx2(const uint8_t* src, int64_t n, float* r, float* g, float* b) {
  convert_shuffled<bytes_to_floats_fma>(src, n, r, g, b);
}

using Convert = void (*)(const uint8_t*, int64_t, float*, float*, float*);

// Whether `f` gives exactly the plain loop's values for every byte value in
// every channel (and the tail).
bool converts_exactly(Convert f) {
  constexpr int64_t kPixels = 256 + 13;
  uint8_t src[3 * kPixels];
  for (int64_t i = 0; i < 3 * kPixels; ++i) src[i] = static_cast<uint8_t>((i * 7 + i / 3) & 0xff);
  for (int v = 0; v < 256; ++v) src[3 * v] = src[3 * ((v + 85) % 256) + 1] = src[3 * ((v + 170) % 256) + 2] = static_cast<uint8_t>(v);
  float want[3][kPixels], got[3][kPixels];
  convert_scalar(src, kPixels, want[0], want[1], want[2]);
  f(src, kPixels, got[0], got[1], got[2]);
  return std::memcmp(want, got, sizeof(want)) == 0;
}

// The fastest conversion this processor runs exactly: AVX2 + FMA, else SSSE3
// (nearly every x86-64 since 2006), else the plain loop.
const Convert kConvert = [] {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && converts_exactly(convert_avx2))
    return static_cast<Convert>(convert_avx2);
  if (__builtin_cpu_supports("ssse3")) return static_cast<Convert>(convert_ssse3);
  return static_cast<Convert>(convert_scalar);
}();

// Row j of window (x0, y0, w) of `img` into the three planes at r, g, b.
inline void row_to_planes(const Rgb8View& img, int64_t x0, int64_t y, int64_t w, float padv, float* r, float* g,
                          float* b) {
  if (y < 0 || y >= img.height) {
    std::fill(r, r + w, padv);
    std::fill(g, g + w, padv);
    std::fill(b, b + w, padv);
    return;
  }
  // [xa, xb) is the part of the row inside the image, in window columns.
  const int64_t xa = std::clamp<int64_t>(-x0, 0, w);
  const int64_t xb = std::clamp<int64_t>(img.width - x0, xa, w);
  std::fill(r, r + xa, padv);
  std::fill(g, g + xa, padv);
  std::fill(b, b + xa, padv);
  const uint8_t* src = img.data + y * img.row_stride + (x0 + xa) * 3;
  kConvert(src, xb - xa, r + xa, g + xa, b + xa);
  std::fill(r + xb, r + w, padv);
  std::fill(g + xb, g + w, padv);
  std::fill(b + xb, b + w, padv);
}

}  // namespace

void window_to_planes(const Rgb8View& img, int64_t x0, int64_t y0, int64_t w, int64_t h, uint8_t pad, float* dst) {
  const float padv = static_cast<float>(pad) / 255.0f;
  const int64_t plane = w * h;
  for (int64_t j = 0; j < h; ++j)
    row_to_planes(img, x0, y0 + j, w, padv, dst + j * w, dst + plane + j * w, dst + 2 * plane + j * w);
}

void windows_to_batch(const Rgb8View* imgs, const int64_t* xs, const int64_t* ys, int64_t n, int64_t w, int64_t h,
                      uint8_t pad, float* dst, bool threads) {
  const float padv = static_cast<float>(pad) / 255.0f;
  const int64_t plane = w * h;
  const int64_t rows = n * h;
  auto convert = [&](int64_t begin, int64_t end) {
    for (int64_t k = begin; k < end; ++k) {
      const int64_t i = k / h, j = k % h;
      float* base = dst + i * 3 * plane + j * w;
      row_to_planes(imgs[i], xs[i], ys[i] + j, w, padv, base, base + plane, base + 2 * plane);
    }
  };
  if (!threads) return convert(0, rows);
  // About 64 KiB of output per task.
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(1, 3 * w));
  at::parallel_for(0, rows, grain, convert);
}

void BatchPacer::convert(const Rgb8View* imgs, const int64_t* xs, const int64_t* ys, int64_t n, int64_t w, int64_t h,
                         uint8_t pad, float* dst) {
  // Batch 0 runs alone, batch 1 on the pool, then every batch the faster way
  // per row so far, the other way again now and then (the load of a shared
  // machine changes during a long walk): so rarely that a probe costs at most
  // about a tenth of the batches between two probes (4 to 64 batches apart).
  bool threads;
  if (batch_ < 2) {
    threads = batch_ == 1;
  } else {
    const double p = par_.rate(), a = alone_.rate();
    threads = p <= a;
    if (batch_ >= next_probe_) {
      threads = !threads;
      const double loss = std::max(p, a) / std::max(std::min(p, a), 1e-12) - 1.0;
      next_probe_ = batch_ + static_cast<int64_t>(std::clamp(std::ceil(10.0 * loss), 4.0, 64.0));
    }
  }
  ++batch_;
  const auto t0 = std::chrono::steady_clock::now();
  windows_to_batch(imgs, xs, ys, n, w, h, pad, dst, threads);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Timing& t = threads ? par_ : alone_;
  // the recent batches count most
  t.seconds = 0.5 * t.seconds + s;
  t.rows = 0.5 * t.rows + static_cast<double>(n * h);
}

}  // namespace kd::tilewalk
