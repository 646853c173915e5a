// Precision-recall arithmetic of Chamfer AP, on plain arrays.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kd::tracegrade {

constexpr size_t kGridSize = 101;
// Value k of the 101-point recall grid: k * 0.01 (the double nearest 1/100),
// and exactly 1.0 at the end, as numpy.linspace(0, 1, 101) makes it.
double recall_grid(size_t k);

// Indices of `scores` sorted by descending score, stable (equal scores keep
// their order), NaN scores last.
std::vector<size_t> descending_order(const double* scores, size_t n);

// Precision and recall after the first 1..n records in descending score
// order.  Recall is all zeros when n_gt <= 0.
void pr_curve(const double* scores, const uint8_t* tps, size_t n, double n_gt, double* precision, double* recall);

// Refuses `n_tps` flags for n scores when some record has none: throws
// std::out_of_range naming the first such record in ranking order ("index i
// is out of bounds for axis 0 with size n_tps"), as indexing the flags by the
// ranking does.
void check_flags(const double* scores, size_t n, size_t n_tps);

// 101-point interpolated AP; 0.0 for an empty curve.
double interpolated_ap(const double* precision, const double* recall, size_t n);
// The same over a recall that may be shorter than the precision: positions
// past its end never reach a grid value.
double interpolated_ap(const double* precision, size_t n, const double* recall, size_t n_recall);

// Mean and median, NaN over nothing; a NaN entry gives NaN.
double mean_of(const double* v, size_t n);
double median_of(const double* v, size_t n);

}  // namespace kd::tracegrade
