// kelvor_dravik.losses.matcher: Hungarian matching of predicted polylines to
// the real ground-truth instances of each image.
//
// The cost of a (query, instance) pair is
//   cost_class * focal_match_cost + cost_point * min(L1 forward, L1 reversed),
// the vertex L1 being the mean over the instance's valid slots of |dx| + |dy|
// against its vertices in annotated and in reversed order (a polyline has no
// intrinsic direction).  Costs are computed in C++ for every image at once;
// the assignment is solved exactly by SciPy's linear_sum_assignment.  Nothing
// here tracks gradients or draws random numbers.
#include "kd/torch_pch.h"

#include <pybind11/numpy.h>

#include <vector>

#include "focal_math.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/losses.h"
#include "kd/pyclass.h"
#include "kd/pyobj.h"
#include "kd/torch_util.h"
#include "match_cost.h"

namespace py = pybind11;

namespace {

// Reverses all rows at once through a gather index built from each row's valid count. The count
// stands for a position only when the valid slots form a prefix. With n = 4 and p = 6 the index
// row is 3, 2, 1, 0, 0, 0.
at::Tensor reverse_padded_points(const at::Tensor& points, const at::Tensor& valid) {
  const int64_t m = points.size(0), p = points.size(1);
  at::Tensor n = valid.to(at::kBool).sum(1, true);
  at::Tensor j = at::arange(p, points.options().dtype(at::kLong)).unsqueeze(0);
  // A row without valid slots has n = 0, so the condition is false everywhere and each of its
  // slots copies slot 0.
  at::Tensor idx = at::where(j.lt(n), n - 1 - j, at::zeros_like(j)).clamp_min(0);
  return points.gather(1, idx.unsqueeze(-1).expand({m, p, points.size(2)}));
}

// Copies a NumPy index array into a CPU tensor with its own memory, so the result does not depend
// on the array's lifetime. The two array flags convert the input to contiguous int64 first, which
// the flat copy relies on.
at::Tensor index_tensor(py::handle arr) {
  py::array_t<int64_t, py::array::c_style | py::array::forcecast> a(py::reinterpret_borrow<py::object>(arr));
  at::Tensor t = at::empty({static_cast<int64_t>(a.size())}, at::kLong);
  std::copy(a.data(), a.data() + a.size(), t.data_ptr<int64_t>());
  return t;
}

// Checks all shapes, computes one class-cost table for the whole batch, prices the pairs of each
// image on the CPU without the GIL, then takes the GIL back to solve the images one by one. The
// returned target indices are slots in the padded G axis, not positions among the real instances,
// so callers can index the targets with them directly.
py::list match(py::object self, const at::Tensor& logits_in, const at::Tensor& points_in, py::object targets) {
  at::NoGradGuard no_grad;
  const at::Device device = logits_in.device();
  if (logits_in.dim() != 3) kd::raise_value_error("matcher: logits must be (B, N, K), got " + kd::losses::shape_text(logits_in));
  const int64_t b = logits_in.size(0), n = logits_in.size(1), k = logits_in.size(2);
  at::Tensor labels = kd::tensor_item(targets, "labels").to(at::kCPU, at::kLong).contiguous();
  at::Tensor real = kd::tensor_item(targets, "inst_mask").to(at::kCPU, at::kBool).contiguous();
  at::Tensor gt = kd::tensor_item(targets, "points").to(at::kCPU, at::kFloat).contiguous();
  at::Tensor valid = kd::tensor_item(targets, "valid").to(at::kCPU, at::kBool).contiguous();
  // The cost kernels read these buffers by offset: every shape must agree.
  const int64_t g = labels.dim() == 2 ? labels.size(1) : -1;
  // A wrong rank is recorded as -1, which the next test turns into an error.
  const int64_t p = gt.dim() == 4 ? gt.size(2) : -1;
  // The order of the terms matters: g < 0 is tested first, so size(0) is not asked of a labels
  // tensor without dimensions.
  if (g < 0 || labels.size(0) != b || real.sizes() != labels.sizes() || p < 0 ||
      gt.sizes() != at::IntArrayRef({b, g, p, 2}) || valid.sizes() != at::IntArrayRef({b, g, p})) {
    kd::raise_value_error("matcher: targets must hold labels and inst_mask (B, G), points (B, G, P, 2) and valid "
                          "(B, G, P) for the B = " + std::to_string(b) + " images of the logits, got labels " +
                          kd::losses::shape_text(labels) + ", inst_mask " + kd::losses::shape_text(real) +
                          ", points " + kd::losses::shape_text(gt) + ", valid " + kd::losses::shape_text(valid));
  }
  // The vertex count comes from the targets, so predictions must already have the same P; nothing
  // is resampled or padded here.
  if (points_in.sizes() != at::IntArrayRef({b, n, p, 2})) {
    kd::raise_value_error("matcher: points must be (B, N, P, 2) = (" + std::to_string(b) + ", " + std::to_string(n) +
                          ", " + std::to_string(p) + ", 2), got " + kd::losses::shape_text(points_in));
  }
  const at::TensorOptions long_opts = at::TensorOptions().dtype(at::kLong).device(device);
  py::list out;
  // With no queries or no target slots there is nothing to solve, but the list still gets one
  // empty tuple per image so that its length stays B.
  if (g == 0 || n == 0) {
    for (int64_t i = 0; i < b; ++i)
      out.append(py::make_tuple(at::zeros({0}, long_opts), at::zeros({0}, long_opts),
                                at::zeros({0}, long_opts.dtype(at::kBool))));
    return out;
  }
  // Padding slots may hold any label, since only real ones are tested. A real label minus 1
  // becomes a column of the cost table, so 0 or K + 1 would read outside the row.
  if (real.logical_and(labels.lt(1).logical_or(labels.gt(k))).any().item<bool>())
    kd::raise_value_error("targets['labels'] must be category ids in 1..K for real instances");
  // The settings are read from the object at every call, so a changed attribute takes effect at
  // the next match.
  const double alpha = kd::to_float(self.attr("focal_alpha")), gamma = kd::to_float(self.attr("focal_gamma"));
  const double cost_class = kd::to_float(self.attr("cost_class")), cost_point = kd::to_float(self.attr("cost_point"));
  // The queries of all images are stacked into B * N rows, so those of image i start at row i * N.
  // Half-precision logits are widened before the sigmoid.
  at::Tensor prob = at::sigmoid(logits_in.detach().to(at::kFloat)).reshape({b * n, k});
  at::Tensor table =
      kd::focal::focal_match_cost(prob, at::arange(k, prob.options().dtype(at::kLong)), alpha, gamma).to(at::kCPU).contiguous();
  at::Tensor pred = points_in.detach().to(at::kCPU, at::kFloat).contiguous();

  // Real instances of each image and their costs, computed for all images in
  // parallel (plain C++), then one assignment per image.
  std::vector<std::vector<int64_t>> cols(b);
  // cols[i] lists the slots of the real instances in ascending order, and a position in that list
  // is a column of the image's cost matrix. With a mask of 1, 0, 1 it is {0, 2}, so matrix column
  // 1 stands for slot 2.
  const bool* rp = real.data_ptr<bool>();
  for (int64_t i = 0; i < b; ++i)
    for (int64_t j = 0; j < g; ++j)
      if (rp[i * g + j]) cols[i].push_back(j);
  std::vector<kd::matcher::PairCosts> costs(b);
  {
    // Until the end of this block only tensor buffers and C++ containers may be touched, because
    // no Python object can be used without the GIL.
    py::gil_scoped_release nogil;
    const float* tp = table.data_ptr<float>();
    const float* pp = pred.data_ptr<float>();
    const float* gp = gt.data_ptr<float>();
    const bool* vp = valid.data_ptr<bool>();
    const int64_t* lp = labels.data_ptr<int64_t>();
    // Each image writes only its own costs[i], so the workers need no lock. A grain size of 1 lets
    // the work be split down to single images.
    at::parallel_for(0, b, 1, [&](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi; ++i) {
        const size_t nr = cols[i].size();
        // costs[i] stays empty here; the assignment loop skips the same images by the same test.
        if (nr == 0) continue;
        std::vector<float> gts(nr * p * 2);
        // A bool array is used because std::vector<bool> packs its bits and cannot supply the bool
        // pointer that pair_costs takes.
        std::unique_ptr<bool[]> vs(new bool[nr * p]);
        std::vector<int64_t> lab(nr);
        // Packs the real instances next to each other, since pair_costs expects targets without
        // gaps. Labels change from 1-based ids to 0-based columns on the way.
        for (size_t c = 0; c < nr; ++c) {
          const int64_t j = cols[i][c];
          std::copy(gp + (i * g + j) * p * 2, gp + (i * g + j + 1) * p * 2, gts.begin() + c * p * 2);
          std::copy(vp + (i * g + j) * p, vp + (i * g + j + 1) * p, vs.get() + c * p);
          lab[c] = lp[i * g + j] - 1;
        }
        costs[i] = kd::matcher::pair_costs(tp + i * n * k, k, lab.data(), pp + i * n * p * 2, gts.data(), vs.get(), n,
                                           static_cast<int64_t>(nr), p, cost_class, cost_point);
      }
    });
  }
  // Looked up on the module at each call, so replacing that attribute changes the solver in use.
  py::object lsa = py::module_::import("kelvor_dravik.losses.matcher").attr("linear_sum_assignment");
  for (int64_t i = 0; i < b; ++i) {
    const int64_t nr = static_cast<int64_t>(cols[i].size());
    if (nr == 0) {
      out.append(py::make_tuple(at::zeros({0}, long_opts), at::zeros({0}, long_opts),
                                at::zeros({0}, long_opts.dtype(at::kBool))));
      continue;
    }
    // The array and the cost vector are both row-major with queries as rows, so one flat copy is
    // enough.
    py::array_t<double> c({n, nr});
    std::copy(costs[i].cost.begin(), costs[i].cost.end(), c.mutable_data());
    py::tuple rc = lsa(c);
    at::Tensor qi = index_tensor(rc[0]), ci = index_tensor(rc[1]);
    const int64_t m = qi.numel();
    // the assignment's indices address the cost table: take nothing on trust
    if (ci.numel() != m || m > std::min(n, nr) ||
        qi.lt(0).logical_or(qi.ge(n)).any().item<bool>() || ci.lt(0).logical_or(ci.ge(nr)).any().item<bool>())
      kd::raise_value_error("matcher: linear_sum_assignment returned indices outside the cost table");
    at::Tensor gi = at::empty({m}, at::kLong), rev = at::empty({m}, at::kBool);
    const int64_t* qp = qi.data_ptr<int64_t>();
    const int64_t* cp = ci.data_ptr<int64_t>();
    for (int64_t t = 0; t < m; ++t) {
      // Translates the matrix column back to the slot in the padded target tensors.
      gi.data_ptr<int64_t>()[t] = cols[i][cp[t]];
      // The flag sits at row * nr + column, the layout pair_costs wrote, so the compact column is
      // needed here and not the translated slot.
      rev.data_ptr<bool>()[t] = costs[i].reversed[qp[t] * nr + cp[t]] != 0;
    }
    out.append(py::make_tuple(qi.to(device), gi.to(device), rev.to(device)));
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() =
      "Hungarian matching of predicted polylines to real target instances (focal class cost plus the\n"
      "smaller of the forward and reversed mean vertex L1), and reverse_padded_points.";
  m.attr("torch") = py::module_::import("torch");
  m.attr("linear_sum_assignment") = py::module_::import("scipy.optimize").attr("linear_sum_assignment");
  // Published for Python callers. match calls the C++ function directly, so replacing this
  // attribute does not change the matching costs.
  m.attr("focal_match_cost") = py::module_::import("kelvor_dravik.losses.focal").attr("focal_match_cost");

  m.def("reverse_padded_points", &reverse_padded_points, py::arg("points"), py::arg("valid"),
        "Reverse the valid prefix of every polyline (M, P, 2): slot j < v holds slot v - 1 - j; the\n"
        "padded slots repeat input slot 0, so they are finite whenever the valid vertices are.");

  py::object cls = kd::make_module_class(
      m, "PolylineHungarianMatcher",
      "PolylineHungarianMatcher(cost_class=2.0, cost_point=5.0, focal_alpha=0.25, focal_gamma=2.0).\n"
      "forward(logits, points, targets) returns per image (query indices, target indices, reversal\n"
      "flags) of an optimal one-to-one assignment to the image's real instances (inst_mask true).");
  kd::def_method(
      cls, "__init__",
      [](py::object self, py::object cost_class, py::object cost_point, py::object focal_alpha, py::object focal_gamma) {
        kd::nn_module_type().attr("__init__")(self);
        self.attr("cost_class") = py::float_(kd::to_float(cost_class));
        self.attr("cost_point") = py::float_(kd::to_float(cost_point));
        self.attr("focal_alpha") = py::float_(kd::to_float(focal_alpha));
        self.attr("focal_gamma") = py::float_(kd::to_float(focal_gamma));
      },
      py::arg("cost_class") = 2.0, py::arg("cost_point") = 5.0, py::arg("focal_alpha") = 0.25,
      py::arg("focal_gamma") = 2.0);
  kd::def_method(
      cls, "extra_repr",
      [](py::object self) {
        return py::str("cost_class={}, cost_point={}, focal_alpha={}, focal_gamma={}")
            .format(self.attr("cost_class"), self.attr("cost_point"), self.attr("focal_alpha"), self.attr("focal_gamma"));
      });
  kd::def_method(cls, "forward", &match, py::arg("logits"), py::arg("points"), py::arg("targets"));
}
