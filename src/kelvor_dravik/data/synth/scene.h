// One synthetic image: background, anti-aliased lines and the clipped
// ground-truth fragments.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "draws.h"
#include "kd/pyobj.h"

namespace kd {
namespace synth {
namespace py = pybind11;

// Plain kernels (no Python types); float32 arithmetic in NumPy's order.

// arg[p] = -((x - cx)^2 + (y - cy)^2) / denom for every pixel p = y * size + x.
void blob_argument(float* arg, int64_t size, float cx, float cy, float denom);
// plane[p] += amp * e[p].  Every channel of the canvas receives the same
// blobs, so one plane stands for all three until the noise is added.
void add_blob(float* plane, const float* e, size_t pixels, float amp);
// out[3p + c] = clip(plane[p] + noise[3p + c], 0, 255) without its fractional
// part (noise may be null: no noise).
void canvas_to_u8(const float* plane, const float* noise, uint8_t* out, size_t pixels);
// out[v] = clip(plane[v / 3] + noise[v - first], 0, 255) for the n values
// from `first` on (row, column, channel order), fractional part dropped.
void add_noise_to_u8(const float* plane, const float* noise, uint8_t* out, size_t first, size_t n);

// The geometry functions the renderer calls, looked up by name in the module
// namespace at every call (as a module global is).
struct Geometry {
  py::object dedupe, clip_to_box, arc_length, touches_border, simplify;
  static Geometry lookup();
};

// Module-level state read at load: the visualisation module's SHIFT.
struct DrawConfig {
  int shift = 0;
  double fp = 1.0;  // 2 ** shift
};
DrawConfig& draw_config();

// The Python-facing pieces.
py::object background(Draws& rng, int64_t size, py::handle opts);
void draw(py::handle img, py::handle pts, py::handle color, py::handle thickness);
py::object fragments(const Geometry& geo, py::handle pts, double size, double min_length);
py::object render_scene(py::handle index, py::handle labelspace, py::handle opts);

// The module's globals (the geometry functions, GEO_CRS, ...), read at each
// use; bound when the module loads.
extern ModuleNamespace module_global;

// int(size) checked for a canvas: non-negative and small enough to allocate.
int64_t canvas_side(py::handle size);

}  // namespace synth
}  // namespace kd
