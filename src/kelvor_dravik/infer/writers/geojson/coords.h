// GeoJSON positions: text of coordinate runs and the finiteness check, on
// interleaved (x, y) doubles.
#pragma once
#include <cstddef>
#include <string>

namespace kd {
namespace geojson {

// Index of the first vertex with a NaN or infinite coordinate, or n.
size_t first_non_finite(const double* xy, size_t n);
// Appends [[x0, y0], [x1, y1], ...] as json writes a list of float pairs.
void append_positions(std::string& out, const double* xy, size_t n);

}  // namespace geojson
}  // namespace kd
