// kelvor_dravik.losses.focal: the sigmoid focal loss of the class logits and
// the focal classification cost of the Hungarian matcher (Deformable-DETR
// form: every class scored on its own through a sigmoid).
#include "kd/pyclass.h"
#include "kd/torch_pch.h"

#include "focal_math.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/losses.h"

namespace py = pybind11;
namespace kl = kd::losses;

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() =
      "Sigmoid focal loss of class logits against one-hot targets, and the focal classification cost\n"
      "that the Hungarian matcher prices (query, ground truth) pairs with.";
  kd::bind_imports(m, {{"torch", "torch"}, {"Tensor", "torch", "Tensor"}, {"F", "torch.nn.functional"}});

  m.def(
      "sigmoid_focal_loss",
      [](const at::Tensor& logits, const at::Tensor& targets_onehot, double alpha, double gamma, py::object reduction) {
        at::Tensor loss = kd::focal::sigmoid_focal_elements(logits, targets_onehot, alpha, gamma);
        // The reduction is applied to the finished elements, so "none" returns them unreduced,
        // with gradients intact.
        return kl::reduce(loss, kl::parse_reduction(reduction, true));
      },
      py::arg("logits"), py::arg("targets_onehot"), py::arg("alpha") = 0.25, py::arg("gamma") = 2.0,
      py::arg("reduction") = "sum",
      "Binary focal loss of every logit: BCE-with-logits * (1 - p_t)^gamma, balanced by alpha when\n"
      "alpha >= 0.  reduction \"sum\", \"mean\" or \"none\".");
  m.def(
      "focal_match_cost",
      [](const at::Tensor& prob, const at::Tensor& gt_labels, double alpha, double gamma) {
        at::Tensor p = kl::compute_type(prob);
        // Category ids start at 1 and prob columns at 0, so label 3 reads column 2.
        at::Tensor idx = gt_labels.to(p.device(), at::kLong) - 1;
        // An image without ground truth gives an (N, 0) matrix, which keeps the row count and type
        // the caller expects.
        if (idx.numel() == 0) return at::zeros({p.size(0), 0}, p.options());
        const int64_t k = p.size(1);
        // The kernel leaves this check to its caller. With K = 10, label 0 becomes -1 and label 11
        // becomes 10, and both are rejected. The item call reads one flag back, which makes a GPU
        // tensor wait for the device.
        if (idx.lt(0).logical_or(idx.ge(k)).any().item<bool>())
          kd::raise_value_error("focal_match_cost: gt_labels must be category ids in 1..K");
        // index_select takes a one-dimensional index, so labels of another shape are flattened
        // first.
        return kd::focal::focal_match_cost(p, idx.reshape({-1}), alpha, gamma);
      },
      py::arg("prob"), py::arg("gt_labels"), py::arg("alpha") = 0.25, py::arg("gamma") = 2.0,
      "(N, M) focal cost of matching each query (row of prob) to each ground truth (category id).");
}
