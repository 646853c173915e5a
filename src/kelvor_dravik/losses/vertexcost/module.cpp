// kelvor_dravik.losses.vertexcost: vertex losses of matched polyline pairs
// (masked vertex L1, segment direction, pad slots), unnormalised, summed over
// the pairs or per pair.
#include "kd/pyclass.h"
#include "kd/torch_pch.h"

#include "kd/convert.h"
#include "kd/losses.h"
#include "vertex_math.h"

namespace py = pybind11;
namespace vc = kd::vertexcost;
using kd::losses::parse_reduction;
using kd::losses::reduce;

namespace {
// The reduction is validated after the loss is computed, as its text is only
// looked at when the per-pair vector exists.
at::Tensor reduced(const at::Tensor& per, py::handle reduction) { return reduce(per, parse_reduction(reduction, false)); }
}  // namespace

// Each loss binding computes a per-pair vector first and hands it to reduced(), so an error from
// the tensors surfaces before one from the reduction text. segment_mask and last_valid_vertex
// return their tensors unreduced. Python callers may pass arguments by the names given here, so
// renaming one breaks them.
PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() =
      "Vertex losses of matched polyline pairs: masked vertex L1, segment direction (1 - cos) and\n"
      "pad-slot L1, each summed over the pairs (reduction \"sum\") or per pair (\"none\").";
  kd::bind_imports(m, {{"torch", "torch"}, {"Tensor", "torch", "Tensor"}});

  // Applies the losses' own reduction step to per-pair values the caller already holds; unlike the
  // losses, it has no default reduction.
  m.def(
      "_reduce", [](const at::Tensor& per_instance, py::object reduction) { return reduced(per_instance, reduction); },
      py::arg("per_instance"), py::arg("reduction"),
      "Sum of the per-pair values for \"sum\", the values themselves for \"none\".");
  m.def(
      "masked_point_l1",
      [](const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid, py::object reduction) {
        // With vertex errors (1, -2) and (0.5, 0) and valid [1, 0], the pair contributes 1 + 2 =
        // 3; the second slot is masked out.
        return reduced(vc::masked_point_l1(pred, gt, valid), reduction);
      },
      py::arg("pred"), py::arg("gt"), py::arg("valid"), py::arg("reduction") = "sum",
      "L1 distance |dx| + |dy| over the valid slots of every pair.");
  // The eps default matches edge_direction_loss, so with defaults this returns exactly the
  // segments that loss counts; change both together.
  m.def(
      "segment_mask", [](const at::Tensor& gt, const at::Tensor& valid, double eps) { return vc::segment_mask(gt, valid, eps); },
      py::arg("gt"), py::arg("valid"), py::arg("eps") = 1e-6,
      "(m, P - 1) booleans: both ends valid and the ground-truth segment longer than eps.");
  m.def(
      "edge_direction_loss",
      [](const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid, double eps, py::object reduction) {
        // A counted segment adds about 0 when parallel, 1 when perpendicular and 2 when opposite,
        // whatever its length.
        return reduced(vc::edge_direction_loss(pred, gt, valid, eps), reduction);
      },
      py::arg("pred"), py::arg("gt"), py::arg("valid"), py::arg("eps") = 1e-6, py::arg("reduction") = "sum",
      "1 - cos between predicted and ground-truth segments, over the segments of segment_mask.");
  m.def(
      "last_valid_vertex", [](const at::Tensor& gt, const at::Tensor& valid) { return vc::last_valid_vertex(gt, valid); },
      py::arg("gt"), py::arg("valid"), "(m, 1, 2): the last valid vertex of every pair (slot 0 without one).");
  // A pair without padded slots yields 0; one without valid slots has all its predictions compared
  // with ground-truth slot 0.
  m.def(
      "pad_slot_loss",
      [](const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid, py::object reduction) {
        return reduced(vc::pad_slot_loss(pred, gt, valid), reduction);
      },
      py::arg("pred"), py::arg("gt"), py::arg("valid"), py::arg("reduction") = "sum",
      "L1 distance of the padded slots to the ground truth's last valid vertex.");
}
