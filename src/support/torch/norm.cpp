/*
 * Runs group normalisation in float32 where autocast is on for the input's device, and recognises
 * GroupNorm layers among Python objects.
 */
#include "kd/norm.h"

#include <ATen/ATen.h>
#include <ATen/Context.h>

#include "kd/autocast.h"
#include "kd/pyclass.h"

namespace kd {

at::Tensor norm_precision(const at::Tensor& t, c10::DeviceType device) {
  // An undefined tensor, such as an absent bias, must return before its type is queried; doubles
  // keep their precision.
  if (!t.defined() || !t.is_floating_point() || t.scalar_type() == at::kDouble || !autocast_enabled(device)) return t;
  return t.to(at::kFloat);
}

at::Tensor group_norm(const at::Tensor& x, int64_t groups, const at::Tensor& weight, const at::Tensor& bias,
                      double eps) {
  const c10::DeviceType dev = x.device().type();
  return at::group_norm(norm_precision(x, dev), groups, norm_precision(weight, dev), norm_precision(bias, dev), eps,
                        at::globalContext().userEnabledCuDNN());
}

bool is_norm_layer(py::handle layer) {
  // Imported on the first call; release() gives up ownership, so the cached type is never
  // decref'd, even at exit.
  static PyObject* group_norm_type = import_attr("torch.nn", "GroupNorm").release().ptr();
  int r = PyObject_IsInstance(layer.ptr(), group_norm_type);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

}  // namespace kd
