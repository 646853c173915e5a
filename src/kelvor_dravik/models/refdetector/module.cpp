// kelvor_dravik.models.refdetector: the reference centre-point polyline
// detector.  A line is the cell holding its arc-length midpoint on the
// stride-4 grid (centre heatmap), the midpoint's position inside that cell
// (subpixel map) and every vertex relative to the midpoint (offset map).
#include "kd/pyobj.h"
#include "kd/torch_pch.h"

#include "kd/detector.h"
#include "center_math.h"
#include "kd/checked.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyclass.h"
#include "kd/torch_util.h"
#include "kd/autocast.h"

namespace py = pybind11;
namespace det = kd::detector;

namespace {

// sigmoid(-2.19) is about 0.10, the heat a fresh centre head reports at nearly every cell.
constexpr double kCenterPriorBias = -2.19;
// Low enough that its sigmoid is 0 in 32-bit float, yet finite, so later arithmetic on empty slots
// does not produce the NaN that infinities can.
constexpr double kNegLogit = -10000.0;
kd::ModuleNamespace module_global;  // the module's globals, read at each use

at::Tensor tensor_attr(py::handle obj, const char* name) { return py::cast<at::Tensor>(obj.attr(name)); }

// Reads the registration dict directly, which also works for the numeric names "0" and "1" that a
// Sequential gives its children. The borrow does no type check, so module must be an nn.Module.
py::object child(py::handle module, const char* name) {
  return py::reinterpret_borrow<py::dict>(module.attr("_modules"))[name];
}

// Tries groups, then half of it, and so on down to 1, which divides everything. 96 channels with
// 32 groups keep 32, while 48 channels end at 16.
int64_t group_count(int64_t channels, int64_t groups) {
  int64_t g = groups;
  while (g > 1 && channels % g != 0) g /= 2;
  return g;
}

py::object make_gn(py::object channels, py::object groups) {
  const int64_t c = kd::to_int64(channels);
  const int64_t g = group_count(c, kd::to_int64(kd::to_int(groups)));
  return kd::import_attr("torch.nn", "GroupNorm")(g, channels);
}

// conv (no bias) -> GroupNorm -> ReLU, computed from the parameters of a
// Sequential laid out as [Conv2d, GroupNorm, ReLU]; any other block (hooked,
// replaced, reparametrised) runs through its own call operators.
at::Tensor run_conv_block(py::handle seq, const at::Tensor& x) {
  // This test has to come first: the lines below take children 0 and 1 to be the convolution and
  // the norm without looking at their types.
  if (!kd::plain_sequential(seq, {"Conv2d", "GroupNorm", "ReLU"})) return kd::call_sequential(seq, x);
  py::object conv = child(seq, "0"), gn = child(seq, "1");
  return kd::refdetector::conv_gn_relu(x, tensor_attr(conv, "weight"), kd::to_int64(gn.attr("num_groups")),
                                  tensor_attr(gn, "weight"), tensor_attr(gn, "bias"), kd::to_float(gn.attr("eps")));
}

// The block and the output layer choose separately between direct arithmetic and module calls, so
// a hook on one leaves the other on the direct path. Both ways end in 32-bit float.
at::Tensor run_head(py::handle head, const at::Tensor& x) {
  at::Tensor h = run_conv_block(kd::submodule(head, "net"), x);
  py::object out = kd::submodule(head, "out");
  if (!kd::plain_layer(out, "Conv2d")) return kd::call_tensor(out, h).to(at::kFloat);
  return kd::refdetector::project_out(h, tensor_attr(out, "weight"), tensor_attr(out, "bias"));
}

void kaiming_fan_out(py::handle weight) {
  kd::import_attr("torch.nn.init", "kaiming_normal_")(weight, py::arg("mode") = "fan_out",
                                                       py::arg("nonlinearity") = "relu");
}

// The layer order must match the list tested in run_conv_block, or every pass takes the slower
// route through the modules. The convolution keeps its default weights here; callers apply
// kaiming_fan_out to child 0 afterwards.
py::object conv_block(py::object in_ch, py::object mid) {
  py::object conv = kd::import_attr("torch.nn", "Conv2d")(in_ch, mid, 3, py::arg("stride") = 1, py::arg("padding") = 1,
                                                          py::arg("bias") = false);
  return kd::import_attr("torch.nn", "Sequential")(conv, make_gn(mid, py::int_(32)),
                                                   kd::import_attr("torch.nn", "ReLU")(py::arg("inplace") = true));
}

py::dict decode_maps(py::object self, const at::Tensor& center_logits, const at::Tensor& offsets,
                     const at::Tensor& subpixel, py::object num_instances) {
  // Holds until the function returns, so the decoded tensors carry no gradient history even when
  // the input maps do.
  at::NoGradGuard no_grad;
  // An explicit count overrides the configured one for this call and leaves the attribute
  // unchanged.
  const int64_t n = num_instances.is_none() ? kd::to_int64(self.attr("num_instances")) : kd::to_int64(num_instances);
  // decode reads four sizes from this tensor, so the check comes before it and gives a message
  // that names the expected layout.
  if (center_logits.dim() != 4) {
    kd::raise_value_error("center_logits must be four-dimensional (B, K, H, W), got " +
                          std::to_string(center_logits.dim()) + " dimensions");
  }
  const int64_t p = kd::to_int64(self.attr("p_max"));
  const int64_t p2 = kd::checked_product({2, p}, "2 * p_max");
  const int64_t oc = offsets.size(1), sc = subpixel.size(1);
  // decode reshapes the maps by these channel counts; p_max = 20, for example, needs 40 offset
  // channels. Checking here turns a mismatch into a message with both numbers instead of a reshape
  // failure.
  if (oc != p2 || sc != 2) {
    kd::raise_value_error("offsets must have " + std::to_string(p2) + " channels and subpixel 2, got " +
                          std::to_string(oc) + " / " + std::to_string(sc));
  }
  kd::refdetector::Decoded d = kd::refdetector::decode(center_logits, offsets, subpixel, n, p, kNegLogit);
  py::dict out;
  out["pred_logits"] = d.logits;
  out["pred_points"] = d.points;
  return out;
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  // Comes first because the constructor reads its defaults, key lists and component classes
  // through this namespace. They are looked up when a detector is built, so a class replaced on
  // the module is picked up by the next one.
  module_global.bind(m);
  m.doc() =
      "Reference centre-point polyline detector: a centre heatmap per class, per-vertex offsets from the\n"
      "line's arc-length midpoint and the midpoint's subpixel position, on the neck's stride-4 grid.";
  kd::import_modules({"numpy"});
  det::bind_common_imports(m);
  kd::bind_imports(m, {{"F", "torch.nn.functional"}, {"DEFAULTS", "kelvor_dravik.config", "DEFAULTS"}});

  // Keys this detector accepts. The constructor uses the tuple twice: to recognise unknown keys
  // and to find missing ones.
  py::tuple baseline = det::text_tuple({"name", "backbone", "pretrained", "out_indices", "grad_checkpointing",
                                        "freeze_bn", "frozen_stages", "d_model", "num_instances", "p_max",
                                        "heatmap_sigma"});
  // Every other key of the run configuration's "model" section belongs to
  // the query detector.
  py::list detr_only_keys;
  // Computed as a difference, so a key newly added to the defaults counts as belonging to the
  // query detector until it is listed in the baseline tuple.
  for (py::handle k : kd::getitem(m.attr("DEFAULTS"), py::str("model")))
    if (!baseline.contains(k)) detr_only_keys.append(k);
  py::tuple detr_only(detr_only_keys);
  m.attr("BASELINE_KEYS") = baseline;
  m.attr("DETR_ONLY_KEYS") = detr_only;
  m.attr("CENTER_PRIOR_BIAS") = py::float_(kCenterPriorBias);
  m.attr("NEG_LOGIT") = py::float_(kNegLogit);

  m.def(
      "_gn", [](py::object channels, py::object groups) { return make_gn(channels, groups); }, py::arg("channels"),
      py::arg("groups") = 32, "GroupNorm over `channels` with the largest group count <= `groups` that divides it.");

  // ------------------------------------------------------------------ _Head
  py::object head_cls = kd::make_module_class(
      m, "_Head", "3x3 conv -> GroupNorm -> ReLU -> 1x1 conv; the output is 32-bit float.");
  kd::def_method(
      head_cls, "__init__",
      [](py::object self, py::object in_ch, py::object mid, py::object out_ch, py::object bias_init,
         py::object out_std) {
        kd::nn_module_type().attr("__init__")(self);
        // run_head finds the two parts under the names net and out, and the state dict keys
        // contain them too.
        self.attr("net") = conv_block(in_ch, mid);
        self.attr("out") = kd::import_attr("torch.nn", "Conv2d")(mid, out_ch, 1, py::arg("bias") = true);
        kaiming_fan_out(child(self.attr("net"), "0").attr("weight"));
        py::object out = self.attr("out");
        // Without a standard deviation the output weights are zero, so a fresh head returns
        // bias_init at every cell whatever its input. The offset and subpixel heads start this
        // way.
        if (out_std.is_none()) {
          kd::import_attr("torch.nn.init", "zeros_")(out.attr("weight"));
        } else {
          kd::import_attr("torch.nn.init", "normal_")(out.attr("weight"), py::arg("mean") = 0.0,
                                                      py::arg("std") = out_std);
        }
        kd::import_attr("torch.nn.init", "constant_")(out.attr("bias"), bias_init);
      },
      py::arg("in_ch"), py::arg("mid"), py::arg("out_ch"), py::arg("bias_init") = 0.0, py::arg("out_std") = py::none());
  kd::def_method(
      head_cls, "forward", [](py::object self, const at::Tensor& x) { return run_head(self, x); }, py::arg("x"));

  // -------------------------------------------------------- DravikCenterNet
  py::object cls = kd::make_module_class(
      m, "DravikCenterNet",
      "Centre-point polyline detector.  forward(images) returns center_logits (B, K, H/4, W/4),\n"
      "offsets (B, 2P, H/4, W/4) and subpixel (B, 2, H/4, W/4); outside training also the decoded\n"
      "pred_logits (B, N, K) and pred_points (B, N, P, 2).");

  kd::def_method(
      cls, "__init__",
      [](py::object self, py::object labelspace, py::object cfg_model) {
        kd::nn_module_type().attr("__init__")(self);
        py::dict cfg = det::plain_copy(cfg_model);
        py::object defaults = module_global("DEFAULTS")["model"];
        py::tuple base = module_global("BASELINE_KEYS"), only = module_global("DETR_ONLY_KEYS");

        // The three checks run from general to specific: keys in neither tuple, then
        // query-detector keys with changed values, then absent baseline keys. All of them come
        // before anything is built.
        det::refuse_keys("unknown model config keys: ", det::sorted_unknown(cfg, {base, only}));
        py::list overridden;
        // A configuration that carries the full set of defaults is accepted; a key is collected
        // only when its value differs from the default. Absent keys are skipped, as there is
        // nothing to compare.
        for (py::handle k : only) {
          if (!cfg.contains(k)) continue;
          py::object dv = defaults[k];
          // the value inequality itself (no identity shortcut: a NaN differs
          // from itself)
          if (kd::compare_values(cfg[k], dv, Py_NE)) overridden.append(k);
        }
        det::refuse_keys("model.name='dravik_centernet' has no use for ",
                         kd::import_attr("builtins", "sorted")(overridden),
                         "; these keys belong to dravik_detr only - leave them at their DEFAULTS values");
        // heatmap_sigma may be absent because it falls back to the default below, and name is not
        // read in this constructor.
        det::refuse_keys("model config is missing keys: ",
                         det::sorted_missing(cfg, base, det::text_tuple({"name", "heatmap_sigma"})));

        self.attr("labelspace") = labelspace;
        self.attr("num_classes") = kd::to_int(labelspace.attr("num_classes"));
        py::object d = kd::to_int(cfg["d_model"]);
        self.attr("d_model") = d;
        // The resolved value is used from here on, not the raw configuration entry, because it
        // fixes the offset head's channel count and the size that decode_maps checks against.
        py::object p = det::resolve_p_max(cfg["p_max"], labelspace);
        self.attr("p_max") = p;
        py::object n = kd::to_int(cfg["num_instances"]);
        self.attr("num_instances") = n;
        // Compared after conversion to an integer, so a count of 1 passes and 0 is refused.
        if (kd::rich_compare(n, py::int_(1), Py_LT)) kd::raise_value_error("model.num_instances must be >= 1");
        self.attr("heatmap_sigma") =
            py::float_(kd::to_float(cfg.contains("heatmap_sigma") ? cfg["heatmap_sigma"] : defaults["heatmap_sigma"]));
        self.attr("export_mode") = py::bool_(false);
        det::register_label_buffers(self, labelspace, p);

        py::object bb = det::build_normalizer_and_backbone(self, cfg, module_global("ImageNormalizer"),
                                                           module_global("TimmBackbone"));
        // The stride of the first backbone level is recorded; forward likewise works on the first
        // output of the neck.
        self.attr("stride") = kd::to_int(bb.attr("strides")[py::int_(0)]);
        py::object channels = bb.attr("channels");
        // Asks for as many outputs as there are backbone levels, although forward reads just the
        // first.
        self.attr("neck") = module_global("LightFPN")(channels, d, py::arg("num_outs") = py::len(channels));
        py::object trunk = conv_block(d, d);
        self.attr("trunk") = trunk;
        kaiming_fan_out(child(trunk, "0").attr("weight"));
        py::object head = module_global("_Head");
        // Small random weights around the prior bias give a fresh heatmap slight variation near
        // 0.10, unlike the constant output of the other two heads.
        self.attr("center_head") =
            head(d, d, self.attr("num_classes"), py::arg("bias_init") = kCenterPriorBias, py::arg("out_std") = 0.01);
        // Two channels per vertex, x and y. Zero output at the start puts all vertices of a line
        // on its midpoint.
        self.attr("offset_head") =
            head(d, d, py::int_(2) * p, py::arg("bias_init") = 0.0, py::arg("out_std") = py::none());
        // A bias of 0.5 starts the midpoint in the middle of its cell, since decode adds this
        // value to the column and row before dividing by the map size.
        self.attr("subpixel_head") = head(d, d, 2, py::arg("bias_init") = 0.5, py::arg("out_std") = py::none());
      },
      py::arg("labelspace"), py::arg("cfg_model"));

  det::def_num_params(cls);

  kd::def_method(
      cls, "decode",
      [](py::object self, const at::Tensor& center_logits, const at::Tensor& offsets, const at::Tensor& subpixel,
         py::object num_instances) { return decode_maps(self, center_logits, offsets, subpixel, num_instances); },
      py::arg("center_logits"), py::arg("offsets"), py::arg("subpixel"), py::arg("num_instances") = py::none(),
      "Peaks of the centre heatmap turned into (pred_logits, pred_points); runs without gradient tracking.");

  kd::def_method(
      cls, "forward",
      [](py::object self, py::object images, py::object targets) {
        (void)targets;  // the reference loss takes the targets itself
        // Images pass through normaliser, backbone and neck as Python calls, so each stage can be
        // replaced by any callable with fitting outputs.
        py::object x = self.attr("normalizer")(images);
        py::object feats = self.attr("backbone")(x);
        py::object fpn = self.attr("neck")(feats);
        at::Tensor m0 = py::cast<at::Tensor>(fpn[py::int_(0)]);
        // The trunk runs once and its result is shared by the three heads, so their maps have the
        // same grid and a cell index means the same place in each.
        at::Tensor h = run_conv_block(self.attr("trunk"), m0);
        // the heads are called as modules, so their hooks see the pass
        py::object h_obj = py::cast(h);
        at::Tensor center = py::cast<at::Tensor>(self.attr("center_head")(h_obj));
        at::Tensor offsets = py::cast<at::Tensor>(self.attr("offset_head")(h_obj));
        at::Tensor subpixel = py::cast<at::Tensor>(self.attr("subpixel_head")(h_obj));
        py::dict out;
        out["center_logits"] = center;
        out["offsets"] = offsets;
        out["subpixel"] = subpixel;
        // In training mode the dictionary holds the three raw maps alone, and the decoding cost is
        // saved. Callers must not expect pred_logits or pred_points then.
        if (kd::truth(self.attr("training"))) return out;
        // Passing None selects the configured num_instances, so the slot count is the same for
        // every image, however many peaks it has.
        py::dict dec = decode_maps(self, center, offsets, subpixel, py::none());
        out["pred_logits"] = dec["pred_logits"];
        out["pred_points"] = dec["pred_points"];
        return out;
      },
      py::arg("images"), py::arg("targets") = py::none());

  det::def_param_groups(cls);

  // Names exported by a star import; the helpers _gn and _Head stay reachable as module
  // attributes.
  py::list all;
  for (const char* s : {"BASELINE_KEYS", "CENTER_PRIOR_BIAS", "DETR_ONLY_KEYS", "NEG_LOGIT", "DravikCenterNet"})
    all.append(py::str(s));
  m.attr("__all__") = all;
}
