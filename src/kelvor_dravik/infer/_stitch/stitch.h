// Joining chip fragments into whole lines, plain C++ (no Python types).
//
// Every fragment is resampled along its arc length every `sample_px` pixels,
// each sample carrying the line's direction there.  Two fragments of one
// class belong to one line when
//   * they overlap: a stretch of at least `min_overlap_px` (or half the
//     shorter fragment) of samples of one lies within `dedupe_px` of samples
//     of the other running the same way (within `max_angle_deg`, either
//     orientation), or
//   * an end of one continues into an end of the other: the ends face each
//     other within `join_px` (directions opposite, the gap along them), or,
//     one of them being cut by a chip border, within `bridge_px` on a
//     straight run (a chip that missed the line between them).
// Lines crossing at an angle share only samples of different directions, and
// lines running side by side farther apart than `dedupe_px` share none, so
// both stay apart.
//
// A group of related fragments is merged from its longest fragment: the
// fragments related to those on the line are taken in breadth-first order
// (never the whole group for every line of it); a fragment
// lying on the line adds nothing (a duplicate), one that overlaps an end of
// the line extends it by its samples beyond that end, one whose end continues
// an end of the line is appended whole.  A fragment that leaves the line in
// its middle (a branch, a shallow crossing) waits for the next line of the
// group.  The merged samples are simplified by Douglas-Peucker.
//
// Work and memory are proportional to the number of samples (spatial hashing
// of samples and ends), never to the image area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kd::stitch {

struct Params {
  double dedupe_px = 8.0;
  double join_px = 48.0;
  double bridge_px = 160.0;
  double max_angle_deg = 30.0;
  double sample_px = 2.0;
  double simplify_px = 0.75;
  double min_overlap_px = 10.0;
};

// One fragment: n vertices (interleaved x, y) in image pixels.
struct Fragment {
  const double* xy = nullptr;
  size_t n = 0;
  int64_t category = 0;
  double score = 0.0;
  bool cut0 = false, cut1 = false;
};

// One output line.  `source` >= 0: the line is that fragment alone, its
// vertices unchanged (`xy` empty); otherwise `xy` holds the merged vertices.
struct Line {
  int64_t source = -1;
  std::vector<double> xy;
  int64_t category = 0;
  double score = 0.0;
  bool cut0 = false, cut1 = false;
  size_t parts = 1;  // fragments merged into it (duplicates included)
};

// Lines of all fragments, class by class in ascending category order.
std::vector<Line> stitch(const std::vector<Fragment>& frags, const Params& p);

}  // namespace kd::stitch
