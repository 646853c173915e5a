/*
 * Helpers that detector classes share, working on Python objects through their attributes: they
 * check config keys, settle p_max, register label buffers, build the normalizer and backbone, and
 * sort trainable parameters into optimizer groups. Bad settings surface as Python ValueErrors, and
 * failures inside Python calls pass through as exceptions. def_param_groups and def_num_params
 * attach param_groups and num_params to a Python class as methods. No state is kept here between
 * calls; results live in the returned objects or on self.
 */
#include "kd/detector.h"

#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyclass.h"
#include "kd/pyobj.h"

namespace kd {
namespace detector {

namespace {

py::object builtin(const char* name) { return import_attr("builtins", name); }


// rfind with position 0 can match only at the start, so the rest of the string is not searched.
bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool ends_with(const std::string& s, const std::string& p) {
  // The size test comes first because the unsigned subtraction would wrap for a string shorter
  // than the suffix.
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

}  // namespace

// Calls Python's dict(mapping). The copy is shallow: keys can be added or removed without touching
// the source, but the values are shared.
py::dict plain_copy(py::handle mapping) {
  return py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type)(mapping);
}

py::tuple text_tuple(const std::vector<const char*>& items) {
  py::tuple t(items.size());
  for (size_t i = 0; i < items.size(); ++i) t[i] = py::str(items[i]);
  return t;
}

py::list sorted_unknown(py::dict cfg, std::initializer_list<py::handle> allowed) {
  py::list out;
  for (auto item : cfg) {
    bool known = false;
    // A key is known once any one of the allowed containers holds it.
    for (py::handle a : allowed) known = known || contains(a, item.first);
    if (!known) out.append(item.first);
  }
  return builtin("sorted")(out);
}

py::list sorted_missing(py::dict cfg, py::handle required, py::handle optional) {
  py::list out;
  for (py::handle k : required) {
    // A required key that is also listed as optional does not count as missing.
    if (!contains(cfg, k) && !contains(optional, k)) out.append(k);
  }
  return builtin("sorted")(out);
}

void refuse_keys(const std::string& prefix, py::list keys, const std::string& suffix) {
  // An empty list means there is nothing to refuse. Otherwise the message shows the list as Python
  // prints it, such as ['a', 'b'], between prefix and suffix.
  if (keys.size() == 0) return;
  raise_value_error(prefix + repr_text(keys) + suffix);
}

py::object resolve_p_max(py::handle cfg_p, py::handle labelspace) {
  py::object ls_p = labelspace.attr("p_max");
  // None takes the label space's own p_max. A given value must be at least that large: with a
  // label space p_max of 20, 20 and 32 pass and 19 raises.
  py::object p = cfg_p.is_none() ? ls_p : to_int(cfg_p);
  if (rich_compare(p, ls_p, Py_LT)) {
    raise_value_error("model.p_max=" + utf8(to_str(p)) + " is smaller than the labelspace p_max=" +
                      utf8(to_str(ls_p)));
  }
  return p;
}

void register_label_buffers(py::handle self, py::handle labelspace, py::handle p_max) {
  py::object asarray = import_attr("numpy", "asarray");
  py::object tensor = import_attr("torch", "tensor");
  // torch.tensor copies: the buffers never alias the label space's arrays,
  // so loading a checkpoint into them cannot change the label space.
  py::object table = tensor(asarray(labelspace.attr("n_points_table")), py::arg("dtype") = import_attr("torch", "int64"));
  py::object mask_np = asarray(labelspace.attr("valid_slot_mask"));
  // The dimension count is checked before shape[1] is read below, so a flat mask gets the clear
  // message instead of an index error.
  const int64_t ndim = to_int64(mask_np.attr("ndim"));
  if (ndim != 2) {
    raise_value_error("labelspace valid_slot_mask must be two-dimensional (classes x vertex slots), got shape " +
                      repr_text(mask_np.attr("shape")));
  }
  py::object mask = tensor(mask_np, py::arg("dtype") = import_attr("torch", "bool"));
  py::tuple shape = mask_np.attr("shape");
  const int64_t cols = to_int64(shape[1]);
  const int64_t p = to_int64(p_max);
  // Added columns are False, so slots beyond the label space's own are marked invalid for each
  // class. A mask with 20 columns and p_max 32 gains 12 columns on the right; one already wide
  // enough is kept as it is.
  if (cols < p) {
    py::object pad = import_attr("torch", "zeros")(shape[0], p - cols, py::arg("dtype") = import_attr("torch", "bool"));
    mask = import_attr("torch", "cat")(py::make_tuple(mask, pad), py::arg("dim") = 1);
  }
  // Persistent buffers are saved in the module's state dict, so their names and shapes are part of
  // the checkpoint layout.
  self.attr("register_buffer")("n_points_table", table, py::arg("persistent") = true);
  self.attr("register_buffer")("valid_slot_mask", mask, py::arg("persistent") = true);
}

void bind_common_imports(py::module_& m) {
  bind_imports(m, {{"torch", "torch"},
                   {"nn", "torch.nn"},
                   {"LabelSpace", "kelvor_dravik.labelspace", "LabelSpace"},
                   {"ImageNormalizer", "kelvor_dravik.models.backbone", "ImageNormalizer"},
                   {"TimmBackbone", "kelvor_dravik.models.backbone", "TimmBackbone"},
                   {"LightFPN", "kelvor_dravik.models.neck", "LightFPN"}});
}

// Builds the list of group dicts for a torch optimizer in two passes: the first puts each
// trainable parameter into a bucket by kind and decay, the second turns the buckets into groups
// with their own rates. Both passes follow first appearance, so the group order is stable for a
// given module.
py::list param_groups(py::handle self, py::handle lr, py::handle lr_backbone_mult, py::handle lr_offsets_mult,
                      py::handle weight_decay, const GroupRulesFor& rules_for) {
  // Without rules the value has no effect on the groups, yet it is still converted, so an argument
  // that is not a number raises either way.
  if (!rules_for) (void)to_float(lr_offsets_mult);  // accepted for a common signature only
  const GroupRules rules = rules_for ? rules_for(self) : GroupRules{};

  // (kind, decay) buckets in order of first appearance
  std::vector<std::pair<std::string, bool>> keys;
  std::vector<py::list> lists;
  for (py::handle item : self.attr("named_parameters")()) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(item);
    py::handle p = t[1];
    if (!truth(p.attr("requires_grad"))) continue;
    const std::string name = utf8(t[0]);
    std::string kind = "main";
    // The backbone prefix wins over the rules, which are asked only about other names. An empty
    // answer from them leaves the kind at main.
    if (starts_with(name, "backbone.")) {
      kind = "backbone";
    } else if (rules.kind) {
      std::string k = rules.kind(name);
      if (!k.empty()) kind = std::move(k);
    }
    // Biases and tensors of at most one dimension, such as norm scales, are exempt from decay. The
    // rule below can add exemptions but not take one away.
    bool no_decay = to_int64(p.attr("dim")()) <= 1 || ends_with(name, ".bias");
    if (rules.no_decay && !no_decay) no_decay = rules.no_decay(t[0], name);
    // The second half of the key is true when decay applies, the opposite of no_decay. For
    // example, backbone.conv.bias lands in (backbone, false), later named backbone_no_decay.
    std::pair<std::string, bool> key{kind, !no_decay};
    // A linear search is enough for the few distinct buckets and keeps them in order of
    // appearance.
    size_t i = 0;
    while (i < keys.size() && keys[i] != key) ++i;
    if (i == keys.size()) {
      keys.push_back(key);
      lists.emplace_back();
    }
    lists[i].append(p);
  }

  const double mult_backbone = to_float(lr_backbone_mult);
  const double mult_offsets = rules_for ? to_float(lr_offsets_mult) : 1.0;
  py::list groups;
  bool have_lr = false, have_wd = false;
  double lr_v = 0.0, wd_v = 0.0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& kind = keys[i].first;
    const bool decay = keys[i].second;
    const double mult = kind == "backbone" ? mult_backbone : kind == "offsets" ? mult_offsets : 1.0;
    // lr and weight_decay are converted on first need, so weight_decay is not read when no bucket
    // decays.
    if (!have_lr) {
      lr_v = to_float(lr);
      have_lr = true;
    }
    if (decay && !have_wd) {
      wd_v = to_float(weight_decay);
      have_wd = true;
    }
    py::dict g;
    g["name"] = py::str(kind + (decay ? "_decay" : "_no_decay"));
    g["params"] = lists[i];
    // With lr 0.001 and a backbone multiplier of 0.1, the backbone groups get 0.0001. lr_mult is
    // stored beside it so that the factor can be read back from the group.
    g["lr"] = py::float_(lr_v * mult);
    g["lr_mult"] = py::float_(mult);
    g["weight_decay"] = py::float_(decay ? wd_v : 0.0);
    groups.append(g);
  }
  return groups;
}

py::object num_params(py::handle self, py::handle trainable_only) {
  const bool only = truth(trainable_only);
  // The sum stays a Python integer, so it cannot overflow.
  py::object total = py::int_(0);
  for (py::handle p : self.attr("parameters")()) {
    if (only && !truth(p.attr("requires_grad"))) continue;
    total = total + p.attr("numel")();
  }
  return total;
}

py::object build_normalizer_and_backbone(py::handle self, py::handle cfg, py::handle normalizer_cls,
                                         py::handle backbone_cls) {
  py::setattr(self, "normalizer", normalizer_cls());
  auto at = [&](const char* key) { return getitem(cfg, py::str(key)); };
  // Copied into a new list, so the backbone does not share the config's own sequence.
  py::list out_indices;
  for (py::handle v : at("out_indices")) out_indices.append(v);
  py::object bb = backbone_cls(to_str(at("backbone")), py::arg("pretrained") = truth(at("pretrained")),
                               py::arg("out_indices") = out_indices,
                               py::arg("grad_checkpointing") = truth(at("grad_checkpointing")),
                               py::arg("freeze_bn") = truth(at("freeze_bn")),
                               py::arg("frozen_stages") = to_int(at("frozen_stages")));
  py::setattr(self, "backbone", bb);
  return bb;
}

void def_param_groups(py::handle cls, GroupRulesFor rules_for) {
  def_method(
      cls, "param_groups",
      [rules_for](py::object self, py::object lr, py::object lr_backbone_mult, py::object lr_offsets_mult,
                  py::object weight_decay) {
        return param_groups(self, lr, lr_backbone_mult, lr_offsets_mult, weight_decay, rules_for);
      },
      py::arg("lr"), py::arg("lr_backbone_mult") = 0.1, py::arg("lr_offsets_mult") = 0.1,
      py::arg("weight_decay") = 0.0001);
}

void def_num_params(py::handle cls) {
  def_method(
      cls, "num_params", [](py::object self, py::object trainable_only) { return num_params(self, trainable_only); },
      py::arg("trainable_only") = false);
}

}  // namespace detector
}  // namespace kd
