// Vertex-array kernels of the annotation document: plain C++ on strided
// (x, y) rows of doubles.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kd/json_text.h"

namespace kd {
namespace dravik_json {

// A view of n rows of (x, y) doubles; strides in elements.
struct XYView {
  const double* data = nullptr;
  size_t n = 0;
  ptrdiff_t row_stride = 2;
  ptrdiff_t col_stride = 1;
  double x(size_t i) const { return data[static_cast<ptrdiff_t>(i) * row_stride]; }
  double y(size_t i) const { return data[static_cast<ptrdiff_t>(i) * row_stride + col_stride]; }
};

// Appends the JSON text of a value that round(x, ndigits) returned (the
// same text as append_number, faster for short decimals).
void append_rounded(std::string& out, double rounded, int ndigits);

// Writes the rows as an array of [x, y] arrays, each coordinate rounded to
// `ndigits` places.  Returns false (writing nothing more) when a rounded
// value does not fit a double.
bool write_rounded_rows(json::Writer& w, const XYView& v, int ndigits);

// Every coordinate finite.
bool all_finite(const XYView& v);

// The line leaves the image: some x < -1, some y < -1, some x > x_max or some
// y > y_max (x_max = width + 1, y_max = height + 1).  NaN compares false.
bool outside_box(const XYView& v, double x_max, double y_max);

}  // namespace dravik_json
}  // namespace kd
