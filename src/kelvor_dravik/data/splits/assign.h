// The greedy group-stratified assignment: groups visited in a given order go
// to the split whose summed deficit against its target is largest, ties
// broken by a bounded uniform draw.  Plain C++.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace kd::splits {

// A source of 32-bit random numbers (NumPy's bit generator interface).
struct Bits {
  void* state = nullptr;
  uint32_t (*next_uint32)(void*) = nullptr;
  uint32_t next() const { return next_uint32(state); }
};

// A uniform integer in [0, max] as NumPy's Generator draws a bounded 64-bit
// integer whose range fits 32 bits (Lemire's method on 32-bit draws); max 0
// draws nothing.
uint32_t bounded(const Bits& bits, uint32_t max);

// Images, annotations and per-class counts (class index, count) of a group.
struct GroupStats {
  int64_t images = 0;
  int64_t annotations = 0;
  std::vector<std::pair<uint32_t, int64_t>> per_class;
};

// Adds one annotation of class `c` to a group's sparse counts.
void add_class(GroupStats& st, uint32_t c);

// The visiting order: `shuffled` (a permutation of the group indices) sorted
// stably by annotations, then images, largest first.
std::vector<size_t> visit_order(const std::vector<GroupStats>& groups, std::vector<size_t> shuffled);

// Running totals of one split; per_class is dense over the class indices.
struct Running {
  int64_t images = 0;
  int64_t annotations = 0;
  int64_t groups = 0;
  std::vector<int64_t> per_class;
};

// One split's deficit: the sum over classes (in class-index order, each with a
// positive total) of target - count / total, then target - images / total
// images when there are images.
double deficit(const Running& cur, double target, const std::vector<int64_t>& class_totals, int64_t total_images);

// Draws one split index among the tied ones (ascending, at least one), as
// the generator's choice on them does; returns the drawn split index, which
// must be below the number of splits.
using Pick = std::function<size_t(const std::vector<uint32_t>& tied)>;

// The draw of Generator.choice on `tied` made straight on its bit generator.
inline size_t pick_bounded(const Bits& bits, const std::vector<uint32_t>& tied) {
  return tied[bounded(bits, static_cast<uint32_t>(tied.size() - 1))];
}

// Assigns the groups of `order` in turn: a forced group goes to `forced_split`
// without a draw; any other to one of the splits whose deficit lies within
// 1e-12 of the largest, drawn by `pick` among them in ascending order.
// Writes the split index of every group to `choice` and updates `cur`.
void assign(const std::vector<GroupStats>& groups, const std::vector<char>& forced, const std::vector<size_t>& order,
            const std::vector<double>& targets, const std::vector<int64_t>& class_totals, int64_t total_images,
            size_t forced_split, const Pick& pick, std::vector<int>* choice, std::vector<Running>* cur);

// Instances per category name: the sum over its classes (class indices of
// its distinct ids, -1 for an id without instances) of `per_class`.
int64_t name_count(const std::vector<int>& classes_of_name, const std::vector<int64_t>& per_class);

// A document as the split sees it, images in document order: the group index
// of every image and the class indices of its annotations (image i's are
// ann_class[ann_start[i] .. ann_start[i + 1])).  Groups and classes are
// numbered in order of first occurrence.
struct Layout {
  size_t groups = 0, classes = 0;
  std::vector<size_t> image_group;
  std::vector<size_t> ann_start{0};
  std::vector<uint32_t> ann_class;
  void add_image(size_t group) {
    image_group.push_back(group);
    ann_start.push_back(ann_start.back());
  }
  // An annotation of the image added last.
  void add_annotation(uint32_t c) {
    ann_class.push_back(c);
    ++ann_start.back();
  }
};

// The statistics of every group and the instance total of every class.
struct Tally {
  std::vector<GroupStats> groups;
  std::vector<int64_t> class_totals;
  int64_t images = 0;
};
Tally tally(const Layout& doc);

// True when `v` holds each of 0 .. n-1 exactly once.
bool is_permutation(const std::vector<size_t>& v, size_t n);

// A finished assignment: the split of every group, every split's running
// totals and its images (indices into the document's images: groups in
// first-occurrence order, images in document order), and the class totals.
struct Outcome {
  std::vector<int> choice;
  std::vector<Running> cur;
  std::vector<std::vector<size_t>> images;
  std::vector<int64_t> class_totals;
};

// The whole split of `doc`: its groups visited in visit_order(shuffled) and
// assigned (as `assign`) against `targets`, one per split; a forced group
// goes to `forced_split`.  `shuffled` must be a permutation of the groups.
Outcome split(const Layout& doc, const std::vector<char>& forced, std::vector<size_t> shuffled,
              const std::vector<double>& targets, size_t forced_split, const Pick& pick);

// What the manifest reports of an outcome, given the class indices of each
// category name (as name_count): the instances per split and name, the
// splits with fewer than `min_groups` groups, and the names with instances
// of which split `val_split` has none.
struct Summary {
  std::vector<std::vector<int64_t>> per_name;  // [split][name]
  std::vector<size_t> few_groups;
  std::vector<size_t> none_in_val;
};
Summary summarize(const Outcome& out, const std::vector<std::vector<int>>& name_classes, size_t val_split,
                  int64_t min_groups);

}  // namespace kd::splits
