// Fused float32 CPU kernels behind custom autograd functions: which tensors
// they read directly, and their backward when a graph of it is wanted
// (second derivatives) or the fast kernel cannot take the input: the
// gradients come from the plain ops, recorded again on the saved inputs.
#pragma once

#include <torch/csrc/autograd/autograd.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace kd {

// A tensor a fused kernel reads through its data pointer: strided float32 on
// the CPU, with memory of its own (not a batched or wrapper tensor) and no
// forward-mode gradient (forward-mode AD goes through the plain ops).
inline bool fused_cpu_float(const at::Tensor& t) {
  return t.device().is_cpu() && t.layout() == at::kStrided && t.scalar_type() == at::kFloat && t.has_storage() &&
         !t._fw_grad(0).defined();
}

// Gradients of `go` through `recompute()` (which must build its result from
// saved[0 .. n_inputs) with recorded ops) with respect to those of the first
// `n_inputs` saved tensors that require a gradient; every other position of
// the `n_results` list stays undefined.
template <class Recompute>
torch::autograd::variable_list plain_op_grads(const torch::autograd::variable_list& saved, std::size_t n_inputs,
                                              std::size_t n_results, const at::Tensor& go, Recompute&& recompute) {
  std::vector<at::Tensor> inputs;
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < n_inputs; ++i)
    if (saved[i].requires_grad()) {
      inputs.push_back(saved[i]);
      which.push_back(i);
    }
  torch::autograd::variable_list res(n_results);
  if (inputs.empty()) return res;
  // the plain ops recorded even where the backward runs without a graph
  const bool graph = at::GradMode::is_enabled();
  at::AutoGradMode record(true);
  at::Tensor out = std::forward<Recompute>(recompute)();
  torch::autograd::variable_list g =
      torch::autograd::grad({out}, inputs, {go}, /*retain_graph=*/true, /*create_graph=*/graph, /*allow_unused=*/true);
  for (std::size_t j = 0; j < which.size(); ++j) res[which[j]] = g[j];
  return res;
}

}  // namespace kd
