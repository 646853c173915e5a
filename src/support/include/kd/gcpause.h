// Pausing the interpreter's cyclic garbage collector while C++ builds a
// large, acyclic tree of Python objects (parsed documents, record lists).
// Without the pause every few hundred container allocations start a
// collection that walks all tracked objects built so far.
#pragma once
#include <Python.h>

namespace kd {

// RAII: disables the collector for the guard's lifetime and re-enables it
// afterwards only if it was enabled before.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace kd
