// C-level entry of the reprojection functions that kelvor_dravik.data.geo's
// reproject_fn returns, for C++ callers that convert many short coordinate
// runs (the GeoJSON writer): every such function object carries a capsule
// named kGeoReprojectCapsule in its attribute "_capi", holding a
// GeoReprojectApi.  Calling `apply` does exactly what calling the object
// does, without building arrays.  Plain C types only.
#pragma once
#include <cstddef>

namespace kd {

constexpr const char* kGeoReprojectCapsule = "kelvor_dravik.data.geo.Reprojector._capi";

struct GeoReprojectApi {
  int version;  // 1
  void* state;  // owned by the capsule
  // Maps n interleaved (x, y) rows from `in` to `out` (which may equal `in`);
  // points outside the target's domain give infinities.  Thread-safe; never
  // touches Python.
  void (*apply)(void* state, const double* in, double* out, size_t n);
};

}  // namespace kd
