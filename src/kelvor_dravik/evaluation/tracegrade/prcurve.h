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

// 101-point interpolated AP; 0.0 for an empty curve.
double interpolated_ap(const double* precision, const double* recall, size_t n);

// Mean and median, NaN over nothing; a NaN entry gives NaN.
double mean_of(const double* v, size_t n);
double median_of(const double* v, size_t n);

}  // namespace kd::tracegrade
