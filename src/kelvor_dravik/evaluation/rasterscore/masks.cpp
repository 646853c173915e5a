#include "masks.h"

#include <emmintrin.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "kd/parallel.h"

namespace kd::rasterscore {

bool canvas_size(int64_t W, int64_t H, int64_t ds, int* w, int* h) {
  // ceil(a / ds) for ds >= 1, at least 1 (a zero or negative size gives 1).
  auto cells = [ds](int64_t a) -> int64_t { return a <= 0 ? 1 : (a - 1) / ds + 1; };
  const int64_t cw = cells(W), ch = cells(H);
  if (cw > kClamp || ch > kClamp) return false;
  *w = static_cast<int>(cw);
  *h = static_cast<int>(ch);
  return true;
}

bool to_canvas(const double* xy, size_t n, int64_t ds, CanvasLine* out) {
  if (n == 0) return false;
  for (size_t i = 0; i < 2 * n; ++i)
    if (!std::isfinite(xy[i])) return false;
  const double f = static_cast<double>(ds);
  out->pts.resize(n);
  for (size_t i = 0; i < n; ++i) {
    double x = std::floor(xy[2 * i] / f), y = std::floor(xy[2 * i + 1] / f);
    const double c = static_cast<double>(kClamp);
    x = std::min(std::max(x, -c), c);
    y = std::min(std::max(y, -c), c);
    out->pts[i] = cv::Point(static_cast<int>(x), static_cast<int>(y));
  }
  if (n == 1) out->pts.push_back(out->pts[0]);
  out->x0 = out->x1 = out->pts[0].x;
  out->y0 = out->y1 = out->pts[0].y;
  for (const auto& p : out->pts) {
    out->x0 = std::min(out->x0, p.x);
    out->x1 = std::max(out->x1, p.x);
    out->y0 = std::min(out->y0, p.y);
    out->y1 = std::max(out->y1, p.y);
  }
  return true;
}

void draw(cv::Mat& mask, const std::vector<const CanvasLine*>& lines, int value) {
  for (const CanvasLine* l : lines) {
    const cv::Point* pts = l->pts.data();
    const int npts = static_cast<int>(l->pts.size());
    cv::polylines(mask, &pts, &npts, 1, false, cv::Scalar(value), 1, cv::LINE_8, 0);
  }
}

void dilate_ellipse(const cv::Mat& src, cv::Mat& dst, int r) {
  cv::Mat k = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1));
  cv::dilate(src, dst, k);
}

namespace {

// Half-open box [x0, x1) x [y0, y1) in canvas pixels.
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Canvases up to this many pixels (and their bit rows) are kept by each
// thread between calls, so that a call neither faults in fresh pages nor
// clears a whole canvas: a kept buffer is all zero whenever it is not in use.
constexpr size_t kKeepPixels = size_t{1} << 22;

// Bit rows are kept up to as many words as a kept canvas of full words has
// (a narrow canvas spends a whole word per row: its pixel count is no bound).
constexpr size_t kKeepWords = kKeepPixels / 64;

// A zeroed 8-bit canvas.  A kept buffer is cleared again on release by
// drawing its lines (`drawn`, set before anything is drawn) once more with 0,
// which touches exactly the pixels they set; a larger canvas comes from
// calloc, whose zero pages are only faulted in where a line is drawn or a
// count reads, and is freed with the call.
struct Canvas {
  std::unique_ptr<uint8_t, void (*)(void*)> buf{nullptr, std::free};
  std::vector<uint8_t>* kept = nullptr;
  cv::Mat mat;
  const std::vector<const CanvasLine*>* drawn = nullptr;
  Canvas(int w, int h, int slot) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    thread_local std::vector<uint8_t> pool[3];
    uint8_t* p;
    if (n <= kKeepPixels) {
      kept = &pool[slot];
      if (kept->size() < n) kept->assign(n, 0);
      p = kept->data();
    } else {
      buf.reset(static_cast<uint8_t*>(std::calloc(n, 1)));
      if (!buf) throw std::bad_alloc();
      p = buf.get();
    }
    mat = cv::Mat(h, w, CV_8U, p);
  }
  ~Canvas() {
    if (!kept || !drawn) return;
    try {
      draw(mat, *drawn, 0);
    } catch (...) {
      std::fill(kept->begin(), kept->end(), 0);
    }
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
};

// Bounding box of the lines' vertices, one pixel of margin, inside the canvas.
Box bounds(const std::vector<const CanvasLine*>& lines, int w, int h) {
  Box b;
  if (lines.empty()) return b;
  int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
  for (const CanvasLine* l : lines) {
    x0 = std::min<int64_t>(x0, l->x0);
    y0 = std::min<int64_t>(y0, l->y0);
    x1 = std::max<int64_t>(x1, l->x1);
    y1 = std::max<int64_t>(y1, l->y1);
  }
  b.x0 = static_cast<int>(std::max<int64_t>(x0 - 1, 0));
  b.y0 = static_cast<int>(std::max<int64_t>(y0 - 1, 0));
  b.x1 = static_cast<int>(std::min<int64_t>(x1 + 2, w));
  b.y1 = static_cast<int>(std::min<int64_t>(y1 + 2, h));
  return b;
}

Box grow(const Box& b, int r, int w, int h) {
  return Box{std::max(b.x0 - r, 0), std::max(b.y0 - r, 0), std::min(b.x1 + r, w), std::min(b.y1 + r, h)};
}

Box meet(const Box& a, const Box& b) {
  return Box{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// ---- bit rows: bit j of word k of a row is pixel 64k + j of that row.

// Rows per task of the row loops below (a 2048-pixel row is 32 words).
constexpr int64_t kRowGrain = 64;

// The set pixels of one or more canvases, OR-ed, as bit rows; kept per
// thread like the canvases (all zero when not in use: the rows in `dirty` are
// cleared on release).
struct Bits {
  int nw = 0;
  std::vector<uint64_t> own;
  std::vector<uint64_t>* kept = nullptr;
  uint64_t* words = nullptr;
  Box dirty;
  Bits(int w, int h, int slot) : nw(static_cast<int>((static_cast<int64_t>(w) + 63) / 64)) {
    const size_t n = static_cast<size_t>(h) * nw;
    thread_local std::vector<uint64_t> pool[3];
    if (n <= kKeepWords) {
      kept = &pool[slot];
      if (kept->size() < n) kept->assign(n, 0);
      words = kept->data();
    } else {
      own.assign(n, 0);
      words = own.data();
    }
  }
  ~Bits() {
    if (!kept || dirty.empty()) return;
    const int wk0 = dirty.x0 >> 6, wk1 = (dirty.x1 + 63) >> 6;
    for (int y = dirty.y0; y < dirty.y1; ++y) std::fill(row(y) + wk0, row(y) + wk1, 0);
  }
  Bits(const Bits&) = delete;
  Bits& operator=(const Bits&) = delete;
  uint64_t* row(int y) { return words + static_cast<size_t>(y) * nw; }
  const uint64_t* row(int y) const { return words + static_cast<size_t>(y) * nw; }
};

void pack_row(const uint8_t* p, int x0, int x1, uint64_t* out) {
  int x = x0;
  for (; x < x1 && (x & 15); ++x)
    if (p[x]) out[x >> 6] |= uint64_t{1} << (x & 63);
  const __m128i zero = _mm_setzero_si128();
  // most of a line mask is empty: 64 bytes are tested at once
  for (; x + 64 <= x1; x += 64) {
    const __m128i* q = reinterpret_cast<const __m128i*>(p + x);
    const __m128i v0 = _mm_loadu_si128(q), v1 = _mm_loadu_si128(q + 1), v2 = _mm_loadu_si128(q + 2),
                  v3 = _mm_loadu_si128(q + 3);
    const __m128i any = _mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) == 0xFFFF) continue;
    const __m128i vs[4] = {v0, v1, v2, v3};
    for (int k = 0; k < 4; ++k) {
      const uint64_t bits = static_cast<uint64_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(vs[k], zero)) & 0xFFFF);
      if (bits) out[(x + 16 * k) >> 6] |= bits << ((x + 16 * k) & 63);
    }
  }
  for (; x + 16 <= x1; x += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
    const uint64_t bits = static_cast<uint64_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) & 0xFFFF);
    if (bits) out[x >> 6] |= bits << (x & 63);
  }
  for (; x < x1; ++x)
    if (p[x]) out[x >> 6] |= uint64_t{1} << (x & 63);
}

// ORs the canvases' pixels inside box b (where all of them lie) into `out`,
// rows spread over the threads.
void pack(const std::vector<const cv::Mat*>& ms, const Box& b, Bits& out) {
  out.dirty = b;
  if (b.empty()) return;
  kd::parallel_for(b.y0, b.y1, kRowGrain, [&](int64_t lo, int64_t hi) {
    for (int y = static_cast<int>(lo); y < hi; ++y)
      for (const cv::Mat* m : ms) pack_row(m->ptr<uint8_t>(y), b.x0, b.x1, out.row(y));
  });
}

// Population counts, compiled twice: with the POPCNT instruction for the
// processors that have it (chosen once, when the module is loaded) and with
// the portable bit arithmetic for any other x86-64.
__attribute__((target_clones("popcnt", "default"))) int64_t popcount_words(const uint64_t* a, int n) {
  int64_t c = 0;
  for (int i = 0; i < n; ++i) c += __builtin_popcountll(a[i]);
  return c;
}

__attribute__((target_clones("popcnt", "default"))) int64_t and_popcount(const uint64_t* a, const uint64_t* b, int n) {
  int64_t c = 0;
  for (int i = 0; i < n; ++i) c += __builtin_popcountll(a[i] & b[i]);
  return c;
}

// Sum of f(y) over rows [y0, y1), rows spread over the threads.
template <class F>
int64_t sum_rows(int y0, int y1, const F& f) {
  std::atomic<int64_t> total{0};
  kd::parallel_for(y0, y1, kRowGrain, [&](int64_t lo, int64_t hi) {
    int64_t n = 0;
    for (int y = static_cast<int>(lo); y < hi; ++y) n += f(y);
    total.fetch_add(n, std::memory_order_relaxed);
  });
  return total.load();
}

// Set pixels of `m` inside box b.
int64_t count_bits(const Bits& m, const Box& b) {
  if (b.empty()) return 0;
  const int wk0 = b.x0 >> 6, wk1 = (b.x1 + 63) >> 6;
  return sum_rows(b.y0, b.y1, [&](int y) { return popcount_words(m.row(y) + wk0, wk1 - wk0); });
}

// dst = src moved by k pixels towards larger x (k > 0) or smaller x (k < 0),
// OR-ed into dst.
void or_shifted(const uint64_t* src, uint64_t* dst, int nw, int k) {
  if (k > 0) {
    const int q = k >> 6, s = k & 63;
    for (int i = nw - 1; i >= q; --i) {
      uint64_t v = src[i - q] << s;
      if (s && i - q - 1 >= 0) v |= src[i - q - 1] >> (64 - s);
      dst[i] |= v;
    }
  } else if (k < 0) {
    k = -k;
    const int q = k >> 6, s = k & 63;
    for (int i = 0; i + q < nw; ++i) {
      uint64_t v = src[i + q] >> s;
      if (s && i + q + 1 < nw) v |= src[i + q + 1] << (64 - s);
      dst[i] |= v;
    }
  }
}

// out = row dilated by every offset in [-a, a], by doubling the covered span
// (out may not be row; tmp holds nw words).
void dilate_row(const uint64_t* row, uint64_t* out, uint64_t* tmp, int nw, int a) {
  std::memcpy(out, row, sizeof(uint64_t) * nw);
  int cov = 0;
  while (cov < a) {
    const int step = std::min(cov + 1, a - cov);
    std::memcpy(tmp, out, sizeof(uint64_t) * nw);
    or_shifted(tmp, out, nw, step);
    or_shifted(tmp, out, nw, -step);
    cov += step;
  }
}

// Half-widths of the elliptical element, row by row (dy = -r .. r); -1 for
// an empty row.  False when a row is not one centred run (then the caller
// uses OpenCV's dilation instead).
bool ellipse_half_widths(int r, std::vector<int>* half) {
  cv::Mat k = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1));
  half->assign(2 * r + 1, -1);
  for (int y = 0; y < k.rows; ++y) {
    int lo = -1, hi = -1, n = 0;
    for (int x = 0; x < k.cols; ++x)
      if (k.at<uint8_t>(y, x)) {
        if (lo < 0) lo = x;
        hi = x;
        ++n;
      }
    if (n == 0) continue;
    if (n != hi - lo + 1 || lo + hi != 2 * r) return false;
    (*half)[y] = r - lo;
  }
  return true;
}

constexpr int64_t kMaxBitRadius = 128;

// |a AND dilate(b, r)| on bit rows: every row of b is widened horizontally
// once per distinct half-width of the element (each width from the next
// smaller one), and each target row ORs the widened rows its element rows
// reach.
int64_t hits_bits(const Bits& a, const Box& target, const Bits& b, const Box& bb, int r, const std::vector<int>& half,
                  int w, int h) {
  const int nw = a.nw;
  const int sy0 = std::max(target.y0 - r, 0), sy1 = std::min(target.y1 + r, h);
  const Box src = meet(Box{0, sy0, w, sy1}, bb);
  if (src.empty()) return 0;
  const size_t nrows = static_cast<size_t>(sy1 - sy0);

  std::vector<int> widths;
  for (int v : half)
    if (v >= 0 && std::find(widths.begin(), widths.end(), v) == widths.end()) widths.push_back(v);
  std::sort(widths.begin(), widths.end());
  // Every used row of the widened copies is written before it is read.
  thread_local std::vector<std::vector<uint64_t>> kept_wide;
  std::vector<std::vector<uint64_t>> own_wide;
  const bool keep = static_cast<size_t>(h) * static_cast<size_t>(nw) <= kKeepWords && widths.size() <= 16;
  std::vector<std::vector<uint64_t>>& wide = keep ? kept_wide : own_wide;
  if (wide.size() < widths.size()) wide.resize(widths.size());
  for (size_t k = 0; k < widths.size(); ++k)
    if (wide[k].size() < nrows * nw) wide[k].resize(nrows * nw);
  kd::parallel_for(src.y0, src.y1, kRowGrain, [&](int64_t lo, int64_t hi) {
    std::vector<uint64_t> tmp(nw);
    for (int y = static_cast<int>(lo); y < hi; ++y) {
      const size_t off = static_cast<size_t>(y - sy0) * nw;
      const uint64_t* prev = b.row(y);
      int done = 0;
      for (size_t k = 0; k < widths.size(); ++k) {
        dilate_row(prev, wide[k].data() + off, tmp.data(), nw, widths[k] - done);
        prev = wide[k].data() + off;
        done = widths[k];
      }
    }
  });
  // The widened rows of each element row.
  std::vector<const std::vector<uint64_t>*> rows_of(half.size(), nullptr);
  for (size_t e = 0; e < half.size(); ++e)
    if (half[e] >= 0) rows_of[e] = &wide[std::find(widths.begin(), widths.end(), half[e]) - widths.begin()];
  const int wk0 = target.x0 >> 6, wk1 = (target.x1 + 63) >> 6;
  return sum_rows(target.y0, target.y1, [&](int y) {
    thread_local std::vector<uint64_t> acc;
    acc.assign(nw, 0);
    for (size_t e = 0; e < half.size(); ++e) {
      const int yy = y + static_cast<int>(e) - r;
      if (!rows_of[e] || yy < src.y0 || yy >= src.y1) continue;
      const uint64_t* wr = rows_of[e]->data() + static_cast<size_t>(yy - sy0) * nw;
      for (int i = wk0; i < wk1; ++i) acc[i] |= wr[i];
    }
    return and_popcount(acc.data() + wk0, a.row(y) + wk0, wk1 - wk0);
  });
}

// |a AND dilate(b, r)| over box `ab` (where a may be set), b being the union
// of the canvases in `bm` (bit rows `b`), whose set pixels lie inside `bb`;
// exactly what OpenCV's dilation of b would give.
int64_t hits(const cv::Mat& am, const Bits& a, const Box& ab, int64_t a_total, const std::vector<const cv::Mat*>& bm,
             const Bits& b, const Box& bb, int64_t r, int w, int h) {
  if (ab.empty() || bb.empty() || a_total == 0) return 0;
  if (r <= 0) {
    const Box m = meet(ab, bb);
    if (m.empty()) return 0;
    const int wk0 = m.x0 >> 6, wk1 = (m.x1 + 63) >> 6;
    return sum_rows(m.y0, m.y1, [&](int y) { return and_popcount(a.row(y) + wk0, b.row(y) + wk0, wk1 - wk0); });
  }
  // Beyond twice the canvas size a larger element reaches no further pixel.
  const int ri = static_cast<int>(std::min<int64_t>(r, 2 * static_cast<int64_t>(std::max(w, h)) + 1));
  const Box target = meet(ab, grow(bb, ri, w, h));  // only there can a hit lie
  if (target.empty()) return 0;
  std::vector<int> half;
  if (ri <= kMaxBitRadius && ellipse_half_widths(ri, &half)) return hits_bits(a, target, b, bb, ri, half, w, h);
  const Box src = grow(target, ri, w, h);
  const cv::Rect rect(src.x0, src.y0, src.x1 - src.x0, src.y1 - src.y0);
  cv::Mat window = (*bm[0])(rect).clone();
  for (size_t k = 1; k < bm.size(); ++k) window |= (*bm[k])(rect);
  cv::Mat dil;
  dilate_ellipse(window, dil, ri);
  int64_t n = 0;
  for (int y = target.y0; y < target.y1; ++y) {
    const uint8_t* p = am.ptr<uint8_t>(y);
    const uint8_t* q = dil.ptr<uint8_t>(y - src.y0) - src.x0;
    for (int x = target.x0; x < target.x1; ++x) n += (p[x] & q[x]) != 0;
  }
  return n;
}

}  // namespace

Counts bucket_counts(int w, int h, const std::vector<const CanvasLine*>& pred, const std::vector<const CanvasLine*>& gt,
                     const std::vector<const CanvasLine*>& crowd, int64_t r) {
  Counts c;
  const Box pb = bounds(pred, w, h), gb = bounds(gt, w, h);
  // The canvases are drawn side by side, one per thread.
  Canvas pm(w, h, 0), gm(w, h, 1);
  std::unique_ptr<Canvas> cm(crowd.empty() ? nullptr : new Canvas(w, h, 2));
  pm.drawn = &pred;
  gm.drawn = &gt;
  if (cm) cm->drawn = &crowd;
  const std::vector<const CanvasLine*>* lines[3] = {&pred, &gt, &crowd};
  cv::Mat* mats[3] = {&pm.mat, &gm.mat, cm ? &cm->mat : nullptr};
  kd::parallel_for(0, cm ? 3 : 2, 1, [&](int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; ++i) draw(*mats[i], *lines[i]);
  });
  Bits pbits(w, h, 0), gbits(w, h, 1);
  pack({&pm.mat}, pb, pbits);
  pack({&gm.mat}, gb, gbits);
  c.pred_total = count_bits(pbits, pb);
  c.gt_total = count_bits(gbits, gb);
  // The tolerance mask is the ground truth with the crowd lines added.
  if (!cm) {
    c.pred_hits = hits(pm.mat, pbits, pb, c.pred_total, {&gm.mat}, gbits, gb, r, w, h);
  } else {
    std::vector<const CanvasLine*> all(gt);
    all.insert(all.end(), crowd.begin(), crowd.end());
    const Box tb = bounds(all, w, h);
    Bits tbits(w, h, 2);
    pack({&gm.mat, &cm->mat}, tb, tbits);
    c.pred_hits = hits(pm.mat, pbits, pb, c.pred_total, {&gm.mat, &cm->mat}, tbits, tb, r, w, h);
  }
  c.gt_hits = hits(gm.mat, gbits, gb, c.gt_total, {&pm.mat}, pbits, pb, r, w, h);
  return c;
}

}  // namespace kd::rasterscore
