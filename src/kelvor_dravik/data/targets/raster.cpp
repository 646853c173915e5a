#include "raster.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace kd::targets {

int32_t to_cell(double c, double stride) {
  const double r = std::nearbyint(c / stride);  // default rounding: ties to even
  if (!(r >= -2147483648.0 && r < 2147483648.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

void draw_lines(cv::Mat& mask, const std::vector<geom::Path>& lines, double stride, int thickness, int value,
                const std::function<void()>& poll) {
  // About this many pixels are painted between two polls (tens of ms).
  constexpr double kBudget = double(1 << 24);
  const double width = thickness > 1 ? double(thickness) : 1.0;
  double painted = 0.0;
  std::vector<cv::Point> pts;
  for (const geom::Path& p : lines) {
    if (p.n < 2) continue;
    pts.resize(p.n);
    for (size_t i = 0; i < p.n; ++i) pts[i] = cv::Point(to_cell(p.x(i), stride), to_cell(p.y(i), stride));
    // A long line is drawn as consecutive runs sharing their end vertex, the
    // same pixels as one polyline (each run's caps fall on pixels the
    // neighbouring run paints anyway), with a poll between the runs.
    size_t start = 0;
    for (size_t i = 1; i < pts.size(); ++i) {
      painted += (std::fabs(double(pts[i].x) - pts[i - 1].x) + std::fabs(double(pts[i].y) - pts[i - 1].y) + 1.0) * width;
      if (i + 1 < pts.size() && !(painted < kBudget) && poll) {
        const cv::Point* ptr = pts.data() + start;
        const int npts = static_cast<int>(i + 1 - start);
        cv::polylines(mask, &ptr, &npts, 1, false, cv::Scalar(value), thickness, cv::LINE_8, 0);
        start = i;
        painted = 0.0;
        poll();
      }
    }
    const cv::Point* ptr = pts.data() + start;
    const int npts = static_cast<int>(pts.size() - start);
    cv::polylines(mask, &ptr, &npts, 1, false, cv::Scalar(value), thickness, cv::LINE_8, 0);
    if (!(painted < kBudget) && poll) {
      painted = 0.0;
      poll();
    }
  }
}

namespace {

// OpenCV's DIST_L2 / DIST_MASK_3 transform: chamfer steps of 0.955 (across)
// and 1.3693 (diagonal) cells in 16-bit fixed point, cvRound(m * 65536).
constexpr uint32_t kHv = 62587, kDiag = 89738;
constexpr float kScale = 1.0f / 65536.0f;
// The transform's ceiling, OpenCV's starting value (INT_MAX >> 2, 8192 cells
// less a step): a distance beyond it is this value, as in OpenCV; kCap + kDiag
// still fits 32 bits.
constexpr uint32_t kCap = 0x7FFFFFFFu >> 2;

// c[x] = min(c[x], c[x - 1] + kHv) for x = 0, 1, ... (c[-1] = kCap), all
// values at most kCap.  The row is cut into four parts scanned as four
// independent chains side by side; part k then takes min(c[x], c[e] + (x - e)
// kHv) from the last cell e of the part before it, which is the sequential
// result, in a loop without a chain.
constexpr int kParts = 4;

inline void scan_right_going(uint32_t* c, int n) {
  const int seg = n / kParts;
  if (seg < 16) {
    uint32_t left = kCap;
    for (int x = 0; x < n; ++x) left = c[x] = std::min(c[x], left + kHv);
    return;
  }
  uint32_t acc[kParts];
  std::fill(acc, acc + kParts, kCap);
  for (int i = 0; i < seg; ++i)
    for (int k = 0; k < kParts; ++k) acc[k] = c[k * seg + i] = std::min(c[k * seg + i], acc[k] + kHv);
  for (int x = kParts * seg; x < n; ++x) acc[kParts - 1] = c[x] = std::min(c[x], acc[kParts - 1] + kHv);
  for (int k = 1; k < kParts; ++k) {
    const int s0 = k * seg, s1 = k == kParts - 1 ? n : s0 + seg;
    const uint32_t carry = c[s0 - 1];
    // beyond kCap a candidate lowers nothing (and would overflow)
    const int m = static_cast<int>(std::min<int64_t>(s1 - s0, (kCap - carry) / kHv));
    for (int i = 0; i < m; ++i) c[s0 + i] = std::min(c[s0 + i], carry + static_cast<uint32_t>(i + 1) * kHv);
  }
}

// The same from right to left: c[x] = min(c[x], c[x + 1] + kHv), c[n] = kCap.
inline void scan_left_going(uint32_t* c, int n) {
  const int seg = n / kParts;
  if (seg < 16) {
    uint32_t right = kCap;
    for (int x = n - 1; x >= 0; --x) right = c[x] = std::min(c[x], right + kHv);
    return;
  }
  // parts counted from the right end: part k is [n - (k + 1) seg, n - k seg),
  // the last one reaching down to 0
  uint32_t acc[kParts];
  std::fill(acc, acc + kParts, kCap);
  for (int i = 1; i <= seg; ++i)
    for (int k = 0; k < kParts; ++k) {
      uint32_t& v = c[n - k * seg - i];
      acc[k] = v = std::min(v, acc[k] + kHv);
    }
  for (int x = n - kParts * seg - 1; x >= 0; --x) acc[kParts - 1] = c[x] = std::min(c[x], acc[kParts - 1] + kHv);
  for (int k = 1; k < kParts; ++k) {
    const int s1 = n - k * seg, s0 = k == kParts - 1 ? 0 : s1 - seg;  // part [s0, s1), carry from c[s1]
    const uint32_t carry = c[s1];
    const int m = static_cast<int>(std::min<int64_t>(s1 - s0, (kCap - carry) / kHv));
    for (int i = 0; i < m; ++i) c[s1 - 1 - i] = std::min(c[s1 - 1 - i], carry + static_cast<uint32_t>(i + 1) * kHv);
  }
}

// Forward pass over one row: cur[x] = 0 on a line cell (inv[x] == 0), else
// the least of the row above's three neighbours and the left neighbour, each
// plus its step.  up[-1] and up[n] are readable.
__attribute__((target_clones("avx2", "default"))) void pass_down(const uint32_t* up, const uint8_t* inv, uint32_t* cur,
                                                                 int n) {
  for (int x = 0; x < n; ++x) {
    const uint32_t t = std::min(std::min(up[x - 1], up[x + 1]) + kDiag, up[x] + kHv);
    cur[x] = inv[x] ? std::min(t, kCap) : 0;
  }
  scan_right_going(cur, n);
}

// Backward pass over one row: the row below's three neighbours and the right
// neighbour.  dn[-1] and dn[n] are readable.
__attribute__((target_clones("avx2", "default"))) void pass_up(const uint32_t* dn, uint32_t* cur, int n) {
  for (int x = 0; x < n; ++x)
    cur[x] = std::min(cur[x], std::min(std::min(dn[x - 1], dn[x + 1]) + kDiag, dn[x] + kHv));
  scan_left_going(cur, n);
}

}  // namespace

bool heat_channel(const cv::Mat& inv, double sigma, float* out) {
  const int rows = inv.rows, cols = inv.cols;
  // The line cells' bounding box; no line cell: the channel stays as it is.
  int y0 = rows, y1 = -1, x0 = cols, x1 = -1;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* p = inv.ptr<uint8_t>(y);
    const uint8_t* z = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(cols)));
    if (!z) continue;
    int last = cols - 1;
    while (p[last]) --last;
    y0 = std::min(y0, y);
    y1 = y;
    x0 = std::min(x0, static_cast<int>(z - p));
    x1 = std::max(x1, last);
  }
  if (y1 < 0) return false;

  // float32 arithmetic as the array formula does it: -(d * d) / float(2 sigma^2);
  // exp of anything below -104 rounds to a float32 zero.
  const float denom = static_cast<float>(2.0 * sigma * sigma);
  auto exponent = [denom](uint32_t t) {
    const float v = static_cast<float>(t) * kScale;
    return -(v * v) / denom;
  };
  // Only cells within `reach` steps (across or diagonal) of a line cell can
  // be non-zero: every step adds at least kHv.  Distances are computed inside
  // the line cells' box grown by that much.  A cell's nearest line cell lies
  // within the box whenever its value is non-zero, and the chamfer path
  // between them stays inside their own bounding box, so the box gives the
  // same distances as the whole frame wherever the map is not zero.
  // When even the ceiling maps to a non-zero, every cell can: the whole frame.
  const int64_t whole = std::max(rows, cols);
  int64_t reach = exponent(kCap) < -104.0f ? 1 : whole;
  while (reach < whole &&
         !(static_cast<uint64_t>(reach) * kHv >= kCap || exponent(static_cast<uint32_t>(reach * kHv)) < -104.0f))
    ++reach;
  const int bx0 = static_cast<int>(std::max<int64_t>(x0 - reach, 0)),
            bx1 = static_cast<int>(std::min<int64_t>(x1 + reach + 1, cols));
  const int by0 = static_cast<int>(std::max<int64_t>(y0 - reach, 0)),
            by1 = static_cast<int>(std::min<int64_t>(y1 + reach + 1, rows));
  const int bw = bx1 - bx0, bh = by1 - by0;

  // Rows of the box with a border of kCap all around.
  const size_t stride = static_cast<size_t>(bw) + 2;
  std::vector<uint32_t> buf((static_cast<size_t>(bh) + 2) * stride, kCap);
  auto row = [&](int j) { return buf.data() + static_cast<size_t>(j + 1) * stride + 1; };
  for (int j = 0; j < bh; ++j) pass_down(row(j - 1), inv.ptr<uint8_t>(by0 + j) + bx0, row(j), bw);
  for (int j = bh - 1; j >= 0; --j) pass_up(row(j + 1), row(j), bw);

  // Zeros outside the box (the box itself is written below).
  const size_t ncols = static_cast<size_t>(cols);
  std::fill(out, out + static_cast<size_t>(by0) * ncols, 0.0f);
  std::fill(out + static_cast<size_t>(by1) * ncols, out + static_cast<size_t>(rows) * ncols, 0.0f);
  for (int y = by0; y < by1; ++y) {
    std::fill(out + y * ncols, out + y * ncols + bx0, 0.0f);
    std::fill(out + y * ncols + bx1, out + (y + 1) * ncols, 0.0f);
  }
  // The distances take few distinct values: remember the last value seen per
  // bucket so most cells skip the exponential.
  constexpr size_t kBuckets = 4096;
  std::vector<uint32_t> keys(kBuckets, 0xFFFFFFFFu);  // above kCap: no distance has it
  std::vector<float> vals(kBuckets, 0.0f);
  for (int j = 0; j < bh; ++j) {
    const uint32_t* t = row(j);
    float* o = out + static_cast<size_t>(by0 + j) * cols + bx0;
    for (int i = 0; i < bw; ++i) {
      const uint32_t ti = t[i];
      const size_t slot = (ti ^ (ti >> 13)) & (kBuckets - 1);
      if (keys[slot] == ti) {
        o[i] = vals[slot];
        continue;
      }
      const float e = exponent(ti);
      const float h = e < -104.0f ? 0.0f : static_cast<float>(std::exp(static_cast<double>(e)));
      keys[slot] = ti;
      vals[slot] = h;
      o[i] = h;
    }
  }
  return true;
}

StrokesByClass by_class(const std::vector<Stroke>& strokes, int64_t k, const char* who) {
  StrokesByClass out;
  std::unordered_map<int64_t, size_t> slot;
  for (const Stroke& st : strokes) {
    if (st.cid < 1 || st.cid > k)
      throw std::out_of_range(std::string(who) + ": category id " + std::to_string(st.cid) + " is outside 1.." +
                              std::to_string(k));
    auto it = slot.find(st.cid);
    if (it == slot.end()) {
      it = slot.emplace(st.cid, out.cids.size()).first;
      out.cids.push_back(st.cid);
      out.paths.emplace_back();
    }
    out.paths[it->second].push_back(st.path);
  }
  return out;
}

void draw_heatmap(const StrokesByClass& groups, int64_t ow, int64_t oh, double stride, double sigma, float* out,
                  const std::function<void()>& poll) {
  const size_t plane = static_cast<size_t>(ow) * static_cast<size_t>(oh);
  if (plane == 0 || groups.cids.empty()) return;
  // The inverted mask is drawn directly: lines of 0 on a field of 1.
  cv::Mat inv(static_cast<int>(oh), static_cast<int>(ow), CV_8UC1);
  for (size_t i = 0; i < groups.cids.size(); ++i) {
    inv.setTo(1);
    draw_lines(inv, groups.paths[i], stride, 1, 0, poll);
    if (poll) poll();
    heat_channel(inv, sigma, out + static_cast<size_t>(groups.cids[i] - 1) * plane);
  }
}

}  // namespace kd::targets
