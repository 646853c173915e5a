// NumPy's C-level bit generator: the `bitgen_t` a bit generator's
// "BitGenerator" capsule holds (numpy/random/bitgen.h), for code that draws
// from a caller's Generator without a Python call per draw.
#pragma once
#include <pybind11/pybind11.h>

extern "C" {
#include "numpy/random/bitgen.h"
}

#include "kd/errors.h"

namespace kd {
namespace py = pybind11;

// The bit generator behind `capsule` (bit_generator.capsule); the capsule
// must be kept alive while the pointer is used.
inline bitgen_t* capsule_bitgen(py::handle capsule) {
  void* p = PyCapsule_GetPointer(capsule.ptr(), "BitGenerator");
  if (!p) raise_pending();
  return static_cast<bitgen_t*>(p);
}

}  // namespace kd
