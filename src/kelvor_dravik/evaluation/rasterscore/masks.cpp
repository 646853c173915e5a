#include "masks.h"

#include <emmintrin.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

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

void draw(cv::Mat& mask, const std::vector<const CanvasLine*>& lines) {
  for (const CanvasLine* l : lines) {
    const cv::Point* pts = l->pts.data();
    const int npts = static_cast<int>(l->pts.size());
    cv::polylines(mask, &pts, &npts, 1, false, cv::Scalar(1), 1, cv::LINE_8, 0);
  }
}

void dilate_ellipse(const cv::Mat& src, cv::Mat& dst, int r) {
  cv::Mat k = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1));
  cv::dilate(src, dst, k);
}

namespace {

// A zeroed 8-bit canvas, freed with the call that made it.  calloc hands
// large canvases out as zero pages that are only faulted in where a line is
// drawn or a count reads.
struct Canvas {
  std::unique_ptr<uint8_t, void (*)(void*)> buf{nullptr, std::free};
  cv::Mat mat;
  Canvas(int w, int h) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    buf.reset(static_cast<uint8_t*>(std::calloc(n, 1)));
    if (!buf) throw std::bad_alloc();
    mat = cv::Mat(h, w, CV_8U, buf.get());
  }
};

// Half-open box [x0, x1) x [y0, y1) in canvas pixels.
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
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

int64_t count_nonzero(const cv::Mat& m, const Box& b) {
  if (b.empty()) return 0;
  int64_t n = 0;
  for (int y = b.y0; y < b.y1; ++y) {
    const uint8_t* p = m.ptr<uint8_t>(y);
    for (int x = b.x0; x < b.x1; ++x) n += p[x] != 0;
  }
  return n;
}

// ---- bit rows: bit j of word k of a row is pixel 64k + j of that row.

void pack_row(const uint8_t* p, int x0, int x1, uint64_t* out) {
  int x = x0;
  for (; x < x1 && (x & 15); ++x)
    if (p[x]) out[x >> 6] |= uint64_t{1} << (x & 63);
  const __m128i zero = _mm_setzero_si128();
  for (; x + 16 <= x1; x += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
    const uint64_t bits = static_cast<uint64_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) & 0xFFFF);
    if (bits) out[x >> 6] |= bits << (x & 63);
  }
  for (; x < x1; ++x)
    if (p[x]) out[x >> 6] |= uint64_t{1} << (x & 63);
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

// row dilated by every offset in [-a, a], by doubling the covered span.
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
// once per distinct half-width of the element, and each target row ORs the
// widened rows its element rows reach.
int64_t hits_bits(const cv::Mat& a, const Box& target, const std::vector<const cv::Mat*>& b, const Box& bb, int r,
                  const std::vector<int>& half, int w, int h) {
  const int nw = static_cast<int>((static_cast<int64_t>(w) + 63) / 64);
  const int sy0 = std::max(target.y0 - r, 0), sy1 = std::min(target.y1 + r, h);
  const Box src = meet(Box{0, sy0, w, sy1}, bb);
  if (src.empty()) return 0;
  const int nrows = sy1 - sy0;
  std::vector<uint64_t> packed(static_cast<size_t>(nrows) * nw, 0);
  for (const cv::Mat* m : b)
    for (int y = src.y0; y < src.y1; ++y)
      pack_row(m->ptr<uint8_t>(y), src.x0, src.x1, packed.data() + static_cast<size_t>(y - sy0) * nw);

  std::vector<int> widths;
  for (int v : half)
    if (v >= 0 && std::find(widths.begin(), widths.end(), v) == widths.end()) widths.push_back(v);
  std::vector<std::vector<uint64_t>> wide(widths.size());
  std::vector<uint64_t> tmp(nw);
  for (size_t k = 0; k < widths.size(); ++k) {
    wide[k].assign(static_cast<size_t>(nrows) * nw, 0);
    for (int y = src.y0; y < src.y1; ++y) {
      const size_t off = static_cast<size_t>(y - sy0) * nw;
      dilate_row(packed.data() + off, wide[k].data() + off, tmp.data(), nw, widths[k]);
    }
  }
  std::vector<const uint64_t*> row_of(half.size());
  std::vector<uint64_t> acc(nw), arow(nw);
  const int wk0 = target.x0 >> 6, wk1 = (target.x1 + 63) >> 6;
  int64_t n = 0;
  for (int y = target.y0; y < target.y1; ++y) {
    std::fill(acc.begin() + wk0, acc.begin() + wk1, 0);
    for (size_t e = 0; e < half.size(); ++e) {
      const int yy = y + static_cast<int>(e) - r;
      if (half[e] < 0 || yy < src.y0 || yy >= src.y1) continue;
      const size_t k = std::find(widths.begin(), widths.end(), half[e]) - widths.begin();
      const uint64_t* wr = wide[k].data() + static_cast<size_t>(yy - sy0) * nw;
      for (int i = wk0; i < wk1; ++i) acc[i] |= wr[i];
    }
    std::fill(arow.begin() + wk0, arow.begin() + wk1, 0);
    pack_row(a.ptr<uint8_t>(y), target.x0, target.x1, arow.data());
    for (int i = wk0; i < wk1; ++i) n += __builtin_popcountll(acc[i] & arow[i]);
  }
  return n;
}

// |a AND dilate(b, r)| over box `ab` (where a may be set), b being the union
// of the masks in `b`, whose set pixels lie inside `bb`; exactly what
// OpenCV's dilation of b would give.
int64_t hits(const cv::Mat& a, const Box& ab, int64_t a_total, const std::vector<const cv::Mat*>& b, const Box& bb, int64_t r,
             int w, int h) {
  if (ab.empty() || bb.empty() || a_total == 0) return 0;
  if (r <= 0) {
    const Box m = meet(ab, bb);
    if (m.empty()) return 0;
    int64_t n = 0;
    for (int y = m.y0; y < m.y1; ++y) {
      const uint8_t* p = a.ptr<uint8_t>(y);
      const uint8_t* q0 = b[0]->ptr<uint8_t>(y);
      const uint8_t* q1 = b.size() > 1 ? b[1]->ptr<uint8_t>(y) : q0;
      for (int x = m.x0; x < m.x1; ++x) n += (p[x] & (q0[x] | q1[x])) != 0;
    }
    return n;
  }
  // Beyond twice the canvas size a larger element reaches no further pixel.
  const int ri = static_cast<int>(std::min<int64_t>(r, 2 * static_cast<int64_t>(std::max(w, h)) + 1));
  const Box target = meet(ab, grow(bb, ri, w, h));  // only there can a hit lie
  if (target.empty()) return 0;
  std::vector<int> half;
  if (ri <= kMaxBitRadius && ellipse_half_widths(ri, &half)) return hits_bits(a, target, b, bb, ri, half, w, h);
  const Box src = grow(target, ri, w, h);
  const cv::Rect rect(src.x0, src.y0, src.x1 - src.x0, src.y1 - src.y0);
  cv::Mat window = (*b[0])(rect).clone();
  for (size_t k = 1; k < b.size(); ++k) window |= (*b[k])(rect);
  cv::Mat dil;
  dilate_ellipse(window, dil, ri);
  int64_t n = 0;
  for (int y = target.y0; y < target.y1; ++y) {
    const uint8_t* p = a.ptr<uint8_t>(y);
    const uint8_t* q = dil.ptr<uint8_t>(y - src.y0) - src.x0;
    for (int x = target.x0; x < target.x1; ++x) n += (p[x] & q[x]) != 0;
  }
  return n;
}

}  // namespace

Counts bucket_counts(int w, int h, const std::vector<const CanvasLine*>& pred, const std::vector<const CanvasLine*>& gt,
                     const std::vector<const CanvasLine*>& crowd, int64_t r) {
  Counts c;
  Canvas pm(w, h), gm(w, h);
  draw(pm.mat, pred);
  draw(gm.mat, gt);
  const Box pb = bounds(pred, w, h), gb = bounds(gt, w, h);
  c.pred_total = count_nonzero(pm.mat, pb);
  c.gt_total = count_nonzero(gm.mat, gb);
  // The tolerance mask is the ground truth with the crowd lines added.
  if (crowd.empty()) {
    c.pred_hits = hits(pm.mat, pb, c.pred_total, {&gm.mat}, gb, r, w, h);
  } else {
    Canvas cm(w, h);
    draw(cm.mat, crowd);
    std::vector<const CanvasLine*> all(gt);
    all.insert(all.end(), crowd.begin(), crowd.end());
    c.pred_hits = hits(pm.mat, pb, c.pred_total, {&gm.mat, &cm.mat}, bounds(all, w, h), r, w, h);
  }
  c.gt_hits = hits(gm.mat, gb, c.gt_total, {&pm.mat}, pb, r, w, h);
  return c;
}

}  // namespace kd::rasterscore
