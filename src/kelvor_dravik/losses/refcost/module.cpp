// kelvor_dravik.losses.refcost: the training loss of the reference
// centre-point detector.  Its dense targets (centre heatmap, centre cells,
// subpixel positions, vertex offsets) are rebuilt from the batch's polyline
// instances at every call.
#include "kd/torch_pch.h"

#include <string>
#include <vector>

#include "center_focal.h"
#include "dense_targets.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/losses.h"
#include "kd/pyclass.h"
#include "kd/pyglue.h"
#include "kd/pyobj.h"
#include "kd/torch_util.h"

namespace py = pybind11;
namespace rc = kd::refcost;
using at::indexing::Slice;
using kd::losses::shape_text;

namespace {

// One order for the finiteness check and the weighted sum. The names are keys of both the losses
// and the weights.
const char* const kTerms[3] = {"loss_center", "loss_offsets", "loss_subpixel"};

kd::ModuleNamespace module_global;  // the module's globals, read at each use

// `m, p, c = points.shape`
void unpack_points(const at::Tensor& points) { kd::check_unpack(points.dim(), 3); }

// forward reads every entry except radius back by these keys, so a renamed key must be changed
// there too.
py::dict dense_dict(const rc::DenseTargets& d) {
  py::dict out;
  out["heatmap"] = d.heatmap;
  out["center"] = d.center;
  out["ci"] = d.ci;
  out["cj"] = d.cj;
  out["subpixel"] = d.subpixel;
  out["offsets"] = d.offsets;
  out["radius"] = d.radius;
  return out;
}

// The Python entry point, which forward also goes through. It checks what the C++ builder later
// uses as sizes and buffer offsets, then returns the result as a dict.
py::dict build_dense_targets(const at::Tensor& points, const at::Tensor& valid, const at::Tensor& labels,
                             const at::Tensor& batch_index, py::object batch_size, py::object num_classes,
                             py::object hc, py::object wc, double min_overlap, py::object min_radius) {
  unpack_points(points);
  const int64_t b = kd::to_int64(batch_size), k = kd::to_int64(num_classes);
  const int64_t h = kd::to_int64(hc), w = kd::to_int64(wc);
  int64_t maps = 0, cells = 0, total = 0;
  // The products are tested as well as the factors, since sizes that fit one by one can overflow
  // together: 2^32 * 2^32 does not fit in 64 bits. The products serve only this test.
  if (b < 0 || k < 0 || h < 0 || w < 0 || __builtin_mul_overflow(b, k, &maps) || __builtin_mul_overflow(h, w, &cells) ||
      __builtin_mul_overflow(maps, cells, &total)) {
    kd::raise_value_error("build_dense_targets: batch_size, num_classes, hc and wc must be sizes, got " +
                          std::to_string(b) + ", " + std::to_string(k) + ", " + std::to_string(h) + ", " +
                          std::to_string(w));
  }
  const int64_t m = points.size(0);
  // labels and batch_index are compared by element count, while valid must match the first two
  // axes of points exactly.
  if (labels.numel() != m || batch_index.numel() != m || valid.dim() != 2 || valid.size(0) != m ||
      valid.size(1) != points.size(1)) {
    kd::raise_value_error("build_dense_targets: points " + shape_text(points) + ", valid " + shape_text(valid) +
                          ", labels " + shape_text(labels) + " and batch_index " + shape_text(batch_index) +
                          " disagree");
  }
  if (m > 0) {
    // A label or image index out of range would splat into another class's
    // channel or another image's map.
    at::Tensor lab = labels.to(at::kLong), bi = batch_index.to(at::kLong);
    // With num_classes = 0 this refuses every label, so only an empty set of instances can pass.
    if (lab.lt(1).logical_or(lab.gt(k)).any().item<bool>())
      kd::raise_value_error("build_dense_targets: labels must be category ids in 1.." + std::to_string(k));
    if (bi.lt(0).logical_or(bi.ge(b)).any().item<bool>())
      kd::raise_value_error("build_dense_targets: batch_index must lie in 0.." + std::to_string(b - 1));
  }
  return dense_dict(rc::build_dense_targets(points, valid, labels, batch_index, b, k, h, w, min_overlap,
                                            kd::to_int64(kd::to_int(min_radius))));
}

// ------------------------------------------------------------------ loss

void init(py::object self, py::object labelspace, py::object cfg_loss, py::object focal_alpha, py::object focal_beta,
          py::object min_overlap, py::object min_radius) {
  kd::nn_module_type().attr("__init__")(self);
  py::dict cfg;
  // None or an empty config leaves cfg empty, so every weight takes its default. Otherwise the
  // config is copied into a new dict, and the caller's object is not kept.
  if (!cfg_loss.is_none() && kd::truth(cfg_loss)) cfg = py::dict(kd::import_attr("builtins", "dict")(cfg_loss));
  self.attr("num_classes") = kd::to_int(labelspace.attr("num_classes"));
  self.attr("p_max") = kd::to_int(labelspace.attr("p_max"));
  self.attr("focal_alpha") = py::float_(kd::to_float(focal_alpha));
  self.attr("focal_beta") = py::float_(kd::to_float(focal_beta));
  self.attr("min_overlap") = py::float_(kd::to_float(min_overlap));
  self.attr("min_radius") = kd::to_int(min_radius);
  // Both tables are read from the module when the loss is constructed. Later changes to them do
  // not reach existing objects, whose weights are already fixed as floats.
  py::dict defaults = module_global("DEFAULT_WEIGHTS");
  py::object cfg_key = module_global("_CFG_KEY");
  py::dict weights;
  // items taken once: a weight's float conversion may run Python code
  py::list items = py::reinterpret_steal<py::list>(kd::steal(PyDict_Items(defaults.ptr())).release());
  for (py::handle kv : items) {
    py::object key = kv[py::int_(0)], dflt = kv[py::int_(1)];
    // Config keys are the short names. A config of {"center": 2} gives loss_center 2.0, while
    // loss_offsets and loss_subpixel keep 1.0 and 0.1.
    py::object ck = kd::getitem(cfg_key, key);
    py::object v = cfg.contains(ck) ? py::object(cfg[ck]) : dflt;
    weights[key] = py::float_(kd::to_float(v));
  }
  self.attr("weights") = weights;
}

// Checks the outputs against each other and then the targets, gathers the real instances of all
// images into M flat rows, and pads their vertices to the P of the offset map. It then builds the
// dense targets, scores the heatmap everywhere but offsets and subpixel only at the centre cells,
// and refuses non-finite terms before adding the weighted total. The individual terms are returned
// unweighted.
py::dict forward(py::object self, py::object outputs, py::object targets) {
  const int64_t num_classes = kd::to_int64(self.attr("num_classes")), p_max = kd::to_int64(self.attr("p_max"));
  // The outputs are widened to float32 but not detached, so gradients still reach the model.
  at::Tensor center_logits = kd::tensor_item(outputs, "center_logits").to(at::kFloat);
  at::Tensor offsets = kd::tensor_item(outputs, "offsets").to(at::kFloat);
  at::Tensor subpixel = kd::tensor_item(outputs, "subpixel").to(at::kFloat);
  if (center_logits.dim() != 4 || center_logits.size(1) != num_classes) {
    kd::raise_value_error("center_logits must be (B, " + std::to_string(num_classes) + ", Hc, Wc), got " +
                          shape_text(center_logits));
  }
  const int64_t b = center_logits.size(0), k = center_logits.size(1), hc = center_logits.size(2),
                wc = center_logits.size(3);
  // Each vertex takes two channels. An odd count is caught below, because the division drops the
  // remainder: 41 channels give p = 20, and 40 is not 41.
  const int64_t p = offsets.dim() >= 2 ? offsets.size(1) / 2 : 0;
  // The map may hold more vertices than p_max, but not fewer.
  if (offsets.dim() != 4 || offsets.size(0) != b || offsets.size(1) != 2 * p || offsets.size(2) != hc ||
      offsets.size(3) != wc || p < p_max) {
    kd::raise_value_error("offsets must be (B, 2 * P >= " + std::to_string(2 * p_max) + ", " + std::to_string(hc) +
                          ", " + std::to_string(wc) + "), got " + shape_text(offsets));
  }
  if (subpixel.dim() != 4 || subpixel.size(0) != b || subpixel.size(1) != 2 || subpixel.size(2) != hc ||
      subpixel.size(3) != wc) {
    kd::raise_value_error("subpixel must be (B, 2, " + std::to_string(hc) + ", " + std::to_string(wc) + "), got " +
                          shape_text(subpixel));
  }
  const at::Device device = center_logits.device();
  // Every target's shape is checked before anything is indexed with it: the
  // instance mask must give exactly the (image, slot) pairs the other
  // targets are read at.  (Images beyond the maps' batch are refused by the
  // dense targets, as real instances of an image the maps do not have.)
  at::Tensor labels_all = kd::tensor_item(targets, "labels").to(device);
  if (labels_all.dim() != 2)
    kd::raise_value_error("targets['labels'] must be (B, G), got " + shape_text(labels_all));
  // The targets' own batch size is used for their mutual checks; it is not compared with that of
  // the outputs here.
  const int64_t bt = labels_all.size(0), g = labels_all.size(1);
  const std::string bg = std::to_string(bt) + ", " + std::to_string(g);
  at::Tensor real;
  if (kd::contains(targets, py::str("inst_mask"))) {
    real = kd::tensor_item(targets, "inst_mask").to(device, at::kBool);
    if (real.dim() != 2 || real.size(0) != bt || real.size(1) != g)
      kd::raise_value_error("targets['inst_mask'] must be (" + bg + "), got " + shape_text(real));
  } else {
    // Without a mask, a positive label marks a real instance and 0 or less marks padding.
    real = labels_all.gt(0);
  }
  at::Tensor points_all = kd::tensor_item(targets, "points").to(device);
  if (points_all.dim() != 4 || points_all.size(0) != bt || points_all.size(1) != g || points_all.size(2) < 1 ||
      points_all.size(3) != 2)
    kd::raise_value_error("targets['points'] must be (" + bg + ", P' >= 1, 2), got " + shape_text(points_all));
  at::Tensor valid_all = kd::tensor_item(targets, "valid").to(device);
  if (valid_all.dim() != 3 || valid_all.size(0) != bt || valid_all.size(1) != g ||
      valid_all.size(2) != points_all.size(2))
    kd::raise_value_error("targets['valid'] must be (" + bg + ", " + std::to_string(points_all.size(2)) + "), got " +
                          shape_text(valid_all));
  // Gives one index tensor per axis in row-major order, so row r of everything gathered below is
  // the instance at (bidx[r], gidx[r]).
  std::vector<at::Tensor> nz = at::nonzero_numpy(real);
  at::Tensor bidx = nz[0], gidx = nz[1];
  const int64_t m = bidx.numel();
  at::Tensor pts = points_all.index({bidx, gidx}).to(at::kFloat);
  at::Tensor valid = valid_all.index({bidx, gidx}).to(at::kBool);
  at::Tensor labels = labels_all.index({bidx, gidx}).to(at::kLong);
  // Only the gathered instances are tested, so padding slots may carry other labels.
  if (m > 0 && labels.lt(1).logical_or(labels.gt(k)).any().item<bool>())
    kd::raise_value_error("targets['labels'] must be category ids in 1..K for real instances");
  const int64_t p_t = pts.size(1);
  // Extra vertex slots are refused rather than cut, even if none of them is valid.
  if (p_t > p) {
    kd::raise_value_error("targets carry " + std::to_string(p_t) + " vertex slots, more than the " +
                          std::to_string(p) + " of the offset map");
  }
  // Shorter targets are extended so that they line up with the offset map. New slots repeat the
  // last one and are marked invalid: with 3 slots and P = 5 the vertices become v0, v1, v2, v2, v2
  // and valid ends in two false entries.
  if (p_t < p) {
    const int64_t pad = p - p_t;
    if (m == 0) {
      pts = at::zeros({0, p, 2}, pts.options());
    } else {
      pts = at::cat({pts, pts.select(1, p_t - 1).unsqueeze(1).expand({m, pad, 2})}, 1);
    }
    valid = at::cat({valid, at::zeros({m, pad}, valid.options())}, 1);
  }
  // Called through the module, so the checks of the Python entry point apply and a replaced
  // function is picked up.
  py::dict dense = module_global("build_dense_targets")(pts, valid, labels, bidx, b, k, hc, wc, self.attr("min_overlap"),
                                                        self.attr("min_radius"));
  py::dict losses;
  // The number of instances is the normaliser, not the number of positive cells. Two instances of
  // one class in the same cell leave a single positive cell, yet the sum is divided by 2.
  losses["loss_center"] = module_global("centernet_focal_loss")(center_logits, dense["heatmap"], self.attr("focal_alpha"),
                                                                self.attr("focal_beta"), py::arg("num_pos") = m);
  if (m > 0) {
    at::Tensor cj = py::cast<at::Tensor>(dense["cj"]), ci = py::cast<at::Tensor>(dense["ci"]);
    // Because a slice separates the index tensors, the indexed axis comes first and the result is
    // (M, 2P). The reshape then reads channels 2j and 2j + 1 as x and y of vertex j.
    at::Tensor pred_off = offsets.index({bidx, Slice(), cj, ci}).reshape({m, p, 2});
    at::Tensor gt_fwd = py::cast<at::Tensor>(dense["offsets"]);
    at::Tensor center = py::cast<at::Tensor>(dense["center"]);
    // Half the arc length is the same point from either end, so one centre serves both orders. It
    // is subtracted after the reversal, from the reordered vertices.
    at::Tensor gt_rev = py::cast<at::Tensor>(module_global("reverse_padded_points")(pts, valid)) - center.unsqueeze(1);
    py::object l1 = module_global("masked_point_l1");
    // Unreduced values are needed for both orders, because the choice between them is made before
    // anything is summed.
    at::Tensor l1_fwd = py::cast<at::Tensor>(l1(pred_off, gt_fwd, valid, py::arg("reduction") = "none"));
    at::Tensor l1_rev = py::cast<at::Tensor>(l1(pred_off, gt_rev, valid, py::arg("reduction") = "none"));
    // Taking the minimum of two finished sums would force one direction on the whole batch. The
    // divisor is the number of valid vertices over all instances, so the result is a mean per
    // vertex and longer polylines count for more.
    losses["loss_offsets"] = at::minimum(l1_fwd, l1_rev).sum() / valid.sum().to(at::kFloat).clamp_min(1.0);
    at::Tensor pred_sub = subpixel.index({bidx, Slice(), cj, ci});
    // The x and y errors are added and divided by the number of instances, not of coordinates:
    // errors of 0.1 and 0.3 on one instance give 0.4.
    losses["loss_subpixel"] = (pred_sub - py::cast<at::Tensor>(dense["subpixel"])).abs().sum() / static_cast<double>(m);
  } else {
    // Multiplying by 0 keeps the terms attached to the graph, so these outputs still receive zero
    // gradients in a batch without instances. A NaN or infinity in the map survives as NaN and is
    // caught below.
    losses["loss_offsets"] = offsets.sum() * 0.0;
    losses["loss_subpixel"] = subpixel.sum() * 0.0;
  }
  std::vector<at::Tensor> terms;
  for (const char* name : kTerms) terms.push_back(py::cast<at::Tensor>(losses[name]));
  std::vector<at::Tensor> detached;
  // Detached scalars of one type can be stacked, so the check adds nothing to the graph and needs
  // a single transfer to the CPU.
  for (const at::Tensor& t : terms) detached.push_back(t.detach().reshape({}).to(at::kFloat));
  at::Tensor finite = at::isfinite(at::stack(detached)).cpu();
  // The unweighted terms are tested, so a weight of 0 does not exempt a term. The message lists
  // every failing one.
  if (!finite.all().item<bool>()) {
    std::string failing;
    for (int i = 0; i < 3; ++i) {
      if (!finite[i].item<bool>()) failing += (failing.empty() ? "" : ", ") + std::string(kTerms[i]);
    }
    kd::raise_value_error("non-finite loss component(s): " + failing);
  }
  py::dict weights = self.attr("weights");
  at::Tensor total = at::zeros({}, at::TensorOptions().dtype(at::kFloat).device(device));
  // Terms of 2, 1 and 0.5 with the default weights give 2 + 1 + 0.05 = 3.05.
  for (int i = 0; i < 3; ++i) total = total + terms[i] * kd::to_float(weights[kTerms[i]]);
  losses["loss_total"] = total;
  return losses;
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() =
      "Training loss of the reference centre-point detector: penalty-reduced focal loss on the centre\n"
      "heatmap, orientation-free vertex offsets and subpixel L1 at every instance's centre cell, with\n"
      "the dense targets built from the batch at every call.";
  // init and forward look up names through module_global, so it has to be tied to this module
  // before either runs.
  module_global.bind(m);
  m.attr("torch") = py::module_::import("torch");
  m.attr("LabelSpace") = py::module_::import("kelvor_dravik.labelspace").attr("LabelSpace");
  // forward fetches this function and masked_point_l1 by name from the module, so both must stay
  // available as attributes here.
  m.attr("reverse_padded_points") = py::module_::import("kelvor_dravik.losses.matcher").attr("reverse_padded_points");
  m.attr("masked_point_l1") = py::module_::import("kelvor_dravik.losses.vertexcost").attr("masked_point_l1");

  // The two dicts need the same keys, because init looks up each weight name in _CFG_KEY to find
  // its config entry.
  py::dict defaults, cfg_key;
  defaults["loss_center"] = 1.0;
  defaults["loss_offsets"] = 1.0;
  defaults["loss_subpixel"] = 0.1;
  cfg_key["loss_center"] = "center";
  cfg_key["loss_offsets"] = "offsets";
  cfg_key["loss_subpixel"] = "subpixel";
  m.attr("DEFAULT_WEIGHTS") = defaults;
  m.attr("_CFG_KEY") = cfg_key;
  m.attr("EPS") = rc::kEps;

  m.def(
      "arclength_midpoints",
      [](const at::Tensor& points, const at::Tensor& valid, c10::optional<at::Tensor> scale_xy) {
        unpack_points(points);
        return rc::arclength_midpoints(points, valid, scale_xy);
      },
      py::arg("points"), py::arg("valid"), py::arg("scale_xy") = py::none(),
      "(M, 2) point at half the arc length of each polyline's valid vertices; scale_xy (x, y)\n"
      "rescales the coordinates for measuring lengths only.");
  m.def(
      "gaussian_radius",
      [](const at::Tensor& height, const at::Tensor& width, double min_overlap) {
        return rc::gaussian_radius(height, width, min_overlap);
      },
      py::arg("height"), py::arg("width"), py::arg("min_overlap") = 0.7,
      "Radius in cells of a box's Gaussian splat (smallest of the three overlap roots), not rounded.");
  m.def("build_dense_targets", &build_dense_targets, py::arg("points"), py::arg("valid"), py::arg("labels"),
        py::arg("batch_index"), py::arg("batch_size"), py::arg("num_classes"), py::arg("hc"), py::arg("wc"),
        py::arg("min_overlap") = 0.7, py::arg("min_radius") = 1,
        "Dense targets of a batch's instances: \"heatmap\" (B, K, Hc, Wc), \"center\", \"ci\", \"cj\",\n"
        "\"subpixel\", \"offsets\", \"radius\".");
  m.def(
      "centernet_focal_loss",
      [](const at::Tensor& logits, const at::Tensor& gt, double alpha, double beta, py::object num_pos) {
        c10::optional<double> n;
        // None leaves n empty, and the kernel then counts the positive cells itself.
        if (!num_pos.is_none()) n = kd::to_float(num_pos);
        return rc::centernet_focal_loss(logits, gt, alpha, beta, n);
      },
      py::arg("logits"), py::arg("gt"), py::arg("alpha") = 2.0, py::arg("beta") = 4.0, py::arg("num_pos") = py::none(),
      "Penalty-reduced focal loss of centre logits against a Gaussian centre heatmap, divided by\n"
      "num_pos (the number of positive cells when none), floored at 1.");

  py::object cls = kd::make_module_class(
      m, "CenterNetPolylineLoss",
      "Loss of DravikCenterNet.  CenterNetPolylineLoss(labelspace, cfg_loss=None, focal_alpha=2.0,\n"
      "focal_beta=4.0, min_overlap=0.7, min_radius=1); forward(outputs, targets) returns\n"
      "loss_center, loss_offsets, loss_subpixel (unweighted) and loss_total.");
  kd::def_method(cls, "__init__", &init, py::arg("labelspace"), py::arg("cfg_loss") = py::none(),
                 py::arg("focal_alpha") = 2.0, py::arg("focal_beta") = 4.0, py::arg("min_overlap") = 0.7,
                 py::arg("min_radius") = 1);
  kd::def_method(cls, "forward", &forward, py::arg("outputs"), py::arg("targets"));

  py::list all;
  // EPS, _CFG_KEY and the imported helpers are left out, so a star import does not bring them in.
  for (const char* name : {"DEFAULT_WEIGHTS", "CenterNetPolylineLoss", "arclength_midpoints", "build_dense_targets",
                           "centernet_focal_loss", "gaussian_radius"})
    all.append(name);
  m.attr("__all__") = all;
}
