#include "masks.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kd::rs {

void canvas_size(int64_t W, int64_t H, int64_t ds, int* w, int* h) {
  auto ceil_div = [](int64_t a, int64_t b) {  // -((-a) // b), floor division
    int64_t n = -a, q = n / b;
    if ((n % b != 0) && ((n < 0) != (b < 0))) --q;
    return -q;
  };
  *w = static_cast<int>(std::max<int64_t>(ceil_div(W, ds), 1));
  *h = static_cast<int>(std::max<int64_t>(ceil_div(H, ds), 1));
}

bool to_canvas(const double* xy, size_t n, int64_t ds, CanvasLine* out) {
  if (n == 0) return false;
  for (size_t i = 0; i < 2 * n; ++i)
    if (!std::isfinite(xy[i])) return false;
  const double f = static_cast<double>(ds);
  out->pts.resize(n);
  for (size_t i = 0; i < n; ++i) {
    double x = std::floor(xy[2 * i] / f), y = std::floor(xy[2 * i + 1] / f);
    x = std::min(std::max(x, -1e6), 1e6);
    y = std::min(std::max(y, -1e6), 1e6);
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

// A zeroed 8-bit canvas from calloc: untouched pages are never written.
struct Canvas {
  std::unique_ptr<uint8_t, decltype(&std::free)> buf{nullptr, &std::free};
  cv::Mat mat;
  Canvas(int w, int h) {
    buf.reset(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(w) * h, 1)));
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

// Offsets (dx, dy) of the set cells of the elliptical element of radius r,
// relative to its centre (the anchor).
std::vector<cv::Point> ellipse_offsets(int r) {
  cv::Mat k = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1));
  std::vector<cv::Point> off;
  // Nearest cells first, so a hit is usually found early.
  for (int y = 0; y < k.rows; ++y)
    for (int x = 0; x < k.cols; ++x)
      if (k.at<uint8_t>(y, x)) off.emplace_back(x - r, y - r);
  std::stable_sort(off.begin(), off.end(), [](const cv::Point& a, const cv::Point& b) {
    return a.x * a.x + a.y * a.y < b.x * b.x + b.y * b.y;
  });
  return off;
}

// |a AND dilate(b, r)| over box `ab` (where a may be set), with b's set
// pixels inside `bb`.  Small sets are tested pixel by pixel against the
// element; larger ones go through one dilation of the needed window.  Both
// give the dilation's result exactly.
int64_t hits(const cv::Mat& a, const Box& ab, int64_t a_total, const cv::Mat& b, const Box& bb, int64_t r, int w, int h) {
  if (ab.empty() || bb.empty() || a_total == 0) return 0;
  if (r <= 0) {
    const Box m = meet(ab, bb);
    if (m.empty()) return 0;
    int64_t n = 0;
    for (int y = m.y0; y < m.y1; ++y) {
      const uint8_t* p = a.ptr<uint8_t>(y);
      const uint8_t* q = b.ptr<uint8_t>(y);
      for (int x = m.x0; x < m.x1; ++x) n += (p[x] & q[x]) != 0;
    }
    return n;
  }
  // Beyond twice the canvas size a larger element reaches no further pixel.
  const int ri = static_cast<int>(std::min<int64_t>(r, 2 * static_cast<int64_t>(std::max(w, h)) + 1));
  const Box target = meet(ab, grow(bb, ri, w, h));  // only there can a hit lie
  if (target.empty()) return 0;
  const std::vector<cv::Point> off = ellipse_offsets(ri);
  const double sparse_cost = static_cast<double>(a_total) * static_cast<double>(off.size());
  const double dense_cost = static_cast<double>(target.x1 - target.x0 + 2 * ri) * (target.y1 - target.y0 + 2 * ri) * (2.0 * ri + 1);
  int64_t n = 0;
  if (sparse_cost <= dense_cost) {
    for (int y = target.y0; y < target.y1; ++y) {
      const uint8_t* p = a.ptr<uint8_t>(y);
      for (int x = target.x0; x < target.x1; ++x) {
        if (!p[x]) continue;
        for (const cv::Point& o : off) {
          const int xx = x + o.x, yy = y + o.y;
          if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
          if (b.ptr<uint8_t>(yy)[xx]) {
            ++n;
            break;
          }
        }
      }
    }
    return n;
  }
  const Box src = grow(target, ri, w, h);
  cv::Mat window = b(cv::Rect(src.x0, src.y0, src.x1 - src.x0, src.y1 - src.y0)).clone();
  cv::Mat dil;
  dilate_ellipse(window, dil, ri);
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
  if (crowd.empty()) {
    c.pred_hits = hits(pm.mat, pb, c.pred_total, gm.mat, gb, r, w, h);
  } else {
    Canvas tm(w, h);
    draw(tm.mat, gt);
    draw(tm.mat, crowd);
    std::vector<const CanvasLine*> all(gt);
    all.insert(all.end(), crowd.begin(), crowd.end());
    c.pred_hits = hits(pm.mat, pb, c.pred_total, tm.mat, bounds(all, w, h), r, w, h);
  }
  c.gt_hits = hits(gm.mat, gb, c.gt_total, pm.mat, pb, r, w, h);
  return c;
}

}  // namespace kd::rs
