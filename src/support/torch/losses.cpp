/*
 * Converts loss inputs to float32 or to a reference tensor's type, and turns a Python reduction
 * argument into the enum that decides how per-element losses are collapsed.
 */
#include "kd/torch_pch.h"

#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/losses.h"
#include "kd/numfmt.h"

namespace kd {
namespace losses {

at::Tensor compute_type(const at::Tensor& t) {
  // A float32 tensor is returned as is, without a copy; float64 is narrowed just as float16 is
  // widened.
  return t.scalar_type() == at::kFloat ? t : t.to(at::kFloat);
}

at::Tensor like_compute(const at::Tensor& t, const at::Tensor& ref) {
  return t.scalar_type() == ref.scalar_type() ? t : t.to(ref.scalar_type());
}

std::string shape_text(const at::Tensor& t) { return kd::shape_text(t.sizes().data(), t.sizes().size()); }

// A non-string such as None skips the comparisons and ends in the same ValueError as an unknown
// name, as does "mean" without allow_mean.
Reduction parse_reduction(py::handle value, bool allow_mean) {
  if (PyUnicode_Check(value.ptr())) {
    const std::string v = kd::utf8(value);
    if (v == "sum") return Reduction::Sum;
    if (v == "none") return Reduction::None;
    if (allow_mean && v == "mean") return Reduction::Mean;
  }
  kd::raise_value_error("unknown reduction " + kd::repr_text(value));
}

at::Tensor reduce(const at::Tensor& per, Reduction r) {
  switch (r) {
    case Reduction::Sum: return per.sum();
    case Reduction::Mean: return per.mean();
    default: return per;
  }
}

}  // namespace losses
}  // namespace kd
