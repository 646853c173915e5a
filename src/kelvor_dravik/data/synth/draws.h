// Random draws of one synthetic image, in NumPy's own streams.
//
// A numpy.random.Generator is driven through its bit generator's C interface
// (the "BitGenerator" capsule) with NumPy's own distribution functions, so
// every draw advances the very generator object the caller holds, exactly as
// rng.integers / rng.uniform / rng.normal would.  Any other generator-like
// object is driven through its Python methods.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace kd {
namespace synth {
namespace py = pybind11;

class Draws {
 public:
  // `rng` must stay alive while the Draws is used (the caller holds it).
  explicit Draws(py::handle rng);

  // rng.integers(low, high): one integer, low inclusive, high exclusive.
  int64_t integers(int64_t low, int64_t high);
  // rng.integers(low, high, size=n), row by row.
  void integers(int64_t low, int64_t high, int64_t* out, size_t n);
  // rng.uniform(low, high): one real in [low, high).
  double uniform(double low, double high);
  // rng.uniform(low, high, size=n) (a 1-D or row-major filled shape).
  void uniform(double low, double high, double* out, size_t n);
  // rng.normal(0.0, scale, shape) with n values, converted to float32.
  void normal_f32(double scale, float* out, size_t n);

  bool native() const { return bitgen_ != nullptr; }
  py::handle rng() const { return rng_; }

 private:
  // Holds the bit generator's lock for one native draw, as Generator's own
  // methods do (blocking with the GIL released, like `with lock:`).
  class Locked {
   public:
    explicit Locked(const Draws& d);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    const Draws& d_;
  };

  py::handle rng_;
  py::object bit_generator_;  // owns the state bitgen_ points into
  py::object capsule_;
  py::object acquire_, release_;  // the bit generator's lock
  void* bitgen_ = nullptr;
  bool pcg64_ = false;  // its bit generator is NumPy's PCG64, stepped inline
};

}  // namespace synth
}  // namespace kd
