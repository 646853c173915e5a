// kelvor_dravik.losses.heatmap: the loss of the query detector's auxiliary
// line heatmap against the soft per-class line heatmaps of the targets.
#include "kd/pyclass.h"
#include "kd/torch_pch.h"

#include "heatmap_math.h"
#include "kd/errors.h"
#include "kd/losses.h"

namespace py = pybind11;

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() =
      "Line heatmap loss: binary cross-entropy with logits over every element and the mean soft Dice\n"
      "term of the (image, class) maps whose target has positive mass.";
  kd::bind_imports(m, {{"torch", "torch"}, {"Tensor", "torch", "Tensor"}, {"F", "torch.nn.functional"}});

  m.def(
      "heatmap_loss",
      [](const at::Tensor& logits, const at::Tensor& target, double eps) {
        // The kernel reshapes the target with the batch and class sizes read from the logits, so
        // the two shapes must be identical, not merely able to broadcast.
        if (logits.sizes() != target.sizes()) {
          kd::raise_value_error("heatmap_loss: shapes differ " + kd::losses::shape_text(logits) + " vs " +
                                kd::losses::shape_text(target));
        }
        // The kernel reads size(0) and size(1) and flattens whatever follows into one axis. Plain
        // (B, K) input therefore passes too: each map then has a single element and Dice is taken
        // over that element alone.
        if (logits.dim() < 2) {
          kd::raise_value_error("heatmap_loss: logits must be (B, K, ...), got " + kd::losses::shape_text(logits));
        }
        auto r = kd::heatmap::heatmap_loss(logits, target, eps);
        return py::make_tuple(r.first, r.second);
      },
      py::arg("logits"), py::arg("target"), py::arg("eps") = 1.0,
      "(bce, dice) of heatmap logits (B, K, ...) against soft targets of the same shape.");
}
