// Construction and bookkeeping steps shared by the two detectors
// (kelvor_dravik.models.dravik_detr and kelvor_dravik.models.refdetector):
// configuration key checks, the label-space buffers, optimiser parameter
// groups and parameter counts.  Pure interpreter-object code (no tensor
// headers).
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace kd {
namespace detector {
namespace py = pybind11;

// The names both detectors import at load, bound on `m`: torch, nn
// (torch.nn), LabelSpace and the model parts ImageNormalizer, TimmBackbone
// and LightFPN.
void bind_common_imports(py::module_& m);

// dict(cfg_model): a plain top-level copy of any mapping.
py::dict plain_copy(py::handle mapping);

// A tuple of texts, e.g. a module's key vocabulary.
py::tuple text_tuple(const std::vector<const char*>& items);

// sorted(k for k in cfg if not any(k in t for t in allowed)).
py::list sorted_unknown(py::dict cfg, std::initializer_list<py::handle> allowed);
// sorted(k for k in required if k not in cfg and k not in optional).
py::list sorted_missing(py::dict cfg, py::handle required, py::handle optional);
// Raises ValueError(prefix + repr(keys)) when `keys` is not empty.
void refuse_keys(const std::string& prefix, py::list keys, const std::string& suffix = "");

// The model's vertex-slot count: the label space's p_max when cfg_p is none,
// int(cfg_p) otherwise; refused when smaller than the label space's.
py::object resolve_p_max(py::handle cfg_p, py::handle labelspace);

// Registers the persistent buffers n_points_table (int64, a copy of the label
// space's table) and valid_slot_mask (bool, widened with false columns up
// to `p_max`), in this order.
void register_label_buffers(py::handle self, py::handle labelspace, py::handle p_max);

// The first two submodules of both detectors, in this order:
// self.normalizer = ImageNormalizer() and
// self.backbone = TimmBackbone(str(cfg["backbone"]), pretrained=bool(...),
// out_indices=list(...), grad_checkpointing=bool(...), freeze_bn=bool(...),
// frozen_stages=int(...)).  Returns the backbone.
py::object build_normalizer_and_backbone(py::handle self, py::handle cfg, py::handle normalizer_cls,
                                         py::handle backbone_cls);

// A detector's own parameter-group rules on top of the shared ones
// (parameters under "backbone." are the "backbone" kind, the others "main";
// one-dimensional parameters and biases take no weight decay).
struct GroupRules {
  // Kind of a parameter outside the backbone ("" keeps "main"); the kind
  // "offsets" takes lr_offsets_mult.
  std::function<std::string(const std::string& name)> kind;
  // True when a parameter the shared rule decays is exempt from decay.
  std::function<bool(py::handle name_obj, const std::string& name)> no_decay;
};
// Builds the rules for one model (called once per param_groups call).
using GroupRulesFor = std::function<GroupRules(py::handle self)>;

// Optimiser parameter groups of `self`: (kind, decay) buckets in order of
// first appearance.  Without rules, lr_offsets_mult is only checked to be a
// number.
py::list param_groups(py::handle self, py::handle lr, py::handle lr_backbone_mult, py::handle lr_offsets_mult,
                      py::handle weight_decay, const GroupRulesFor& rules_for);

// Sum of element counts of the module's parameters (trainable ones only
// when `trainable_only` is true).
py::object num_params(py::handle self, py::handle trainable_only);

// Binds the two methods above on a detector class:
// param_groups(lr, lr_backbone_mult=0.1, lr_offsets_mult=0.1, weight_decay=1e-4)
// and num_params(trainable_only=False).
void def_param_groups(py::handle cls, GroupRulesFor rules_for = {});
void def_num_params(py::handle cls);

}  // namespace detector
}  // namespace kd
