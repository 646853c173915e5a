// kelvor_dravik.models.dravik_detr: the query-based polyline detector.  Every
// instance slot is a group of p_max point queries refined by the point-query
// decoder; a class head per decoder layer classifies each group, an optional
// line heatmap head supervises the finest neck map, and in training noised
// copies of the ground truth (denoising queries) share the decoder pass.
#include "kd/pyobj.h"
#include "kd/torch_pch.h"

#include <cstdint>

#include "kd/detector.h"
#include "detr_math.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyglue.h"
#include "kd/pyclass.h"

#include <memory>

namespace py = pybind11;
namespace det = kd::detector;

namespace {

kd::ModuleNamespace module_global;  // the module's globals, read at each use

// The query detector's parameter groups: the sampling offsets and the
// initial anchors learn at lr_offsets_mult ("offsets"), and embedding tables
// and the level embedding take no weight decay.
det::GroupRules detr_group_rules(py::handle self) {
  // Full names of the parameters held directly by Embedding modules, such as
  // dn.label_embed.weight. The set is shared with the no_decay closure, which outlives this call.
  auto embed_names = std::make_shared<py::set>();
  py::object embedding = kd::import_attr("torch.nn", "Embedding");
  for (py::handle item : self.attr("named_modules")()) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(item);
    if (!py::isinstance(t[1], embedding)) continue;
    const std::string mname = kd::utf8(t[0]);
    // Without recursion just the module's own parameters are listed, so the module name plus the
    // parameter name is the full path. An empty module name is the root, which takes no leading
    // dot.
    for (py::handle pitem : t[1].attr("named_parameters")(py::arg("recurse") = false)) {
      const std::string pname = kd::utf8(py::reinterpret_borrow<py::tuple>(pitem)[0]);
      embed_names->add(py::str(mname.empty() ? pname : mname + "." + pname));
    }
  }
  det::GroupRules rules;
  rules.kind = [](const std::string& name) -> std::string {
    // A substring match anywhere in the dotted name, so the parameters of nested modules are
    // caught too. The empty string stands for no special group.
    if (name.find("sampling_offsets") != std::string::npos || name.find("ref_init") != std::string::npos)
      return "offsets";
    return "";
  };
  rules.no_decay = [embed_names](py::handle name_obj, const std::string& name) {
    // A result of -1 means that the lookup raised a Python error, which is passed on instead of
    // being read as "not found".
    int r = PySet_Contains(embed_names->ptr(), name_obj.ptr());
    if (r < 0) kd::raise_pending();
    // level_embed is a bare parameter of the detector, not part of an Embedding module, so the set
    // cannot contain it and it is matched by name.
    return r == 1 || name == "level_embed";
  };
  return rules;
}

// Compares as Python objects, so an integer beyond 64 bits is judged correctly before any
// narrowing.
bool less_than_one(py::handle v) { return kd::rich_compare(v, py::int_(1), Py_LT); }

at::Tensor as_tensor(py::handle o) { return py::cast<at::Tensor>(o); }

// Per-level [w, h] table, rebuilt only when the level sizes or the device change.
py::object level_wh(py::object self, py::object shapes, const at::Tensor& ref) {
  // forward passes a list; a tuple made from it stays fixed as the cache key and compares by value
  // with the next call's sizes.
  py::tuple key(shapes);
  py::object cache = self.attr("_level_cache");
  bool rebuild = cache.is_none();
  if (!rebuild) {
    py::tuple c = cache.cast<py::tuple>();
    // The device is compared as well because the cached table sits inside a tuple, where nn.Module
    // does not find it when the detector is moved.
    rebuild = !kd::rich_compare(c[0], key, Py_EQ) || as_tensor(c[1]).device() != ref.device();
  }
  if (rebuild) {
    std::vector<std::pair<int64_t, int64_t>> hw;
    for (py::handle pair : key) {
      std::vector<py::object> v = kd::unpack(pair, 2);
      hw.emplace_back(kd::to_int64(v[0]), kd::to_int64(v[1]));
    }
    at::Tensor table = kd::dravik_detr::level_table(hw, ref.device());
    // Key and table are replaced together, so a stored table belongs to the stored sizes.
    self.attr("_level_cache") = py::make_tuple(key, table);
  }
  // A hit hands out the same tensor object again, so an in-place change by a caller would carry
  // over into later passes.
  return self.attr("_level_cache").cast<py::tuple>()[1];
}

// Cuts queries [start, stop) out of each decoder layer and turns them into one dict of logits and
// points per layer. forward calls it once for the matching range and once for the denoising range,
// so both go through the same class heads.
py::list split_outputs(py::object self, py::object hs_list, py::object pts_list, py::object start,
                       py::object stop) {
  const int64_t a = kd::to_int64(start), b = kd::to_int64(stop);
  const int64_t p = kd::to_int64(self.attr("p_max"));
  py::object heads = self.attr("class_heads");
  py::list outs;
  kd::StrictZip pairs(hs_list, pts_list);
  py::object h_obj, p_obj;
  while (pairs.next(&h_obj, &p_obj)) {
    at::Tensor h = kd::dravik_detr::query_range(as_tensor(h_obj), a, b);
    at::Tensor pts = kd::dravik_detr::query_range(as_tensor(p_obj), a, b);
    // outs grows by one at the end of each round, so its length is the index of the current layer
    // and picks that layer's head.
    py::object logits = heads[py::int_(py::len(outs))](h);
    py::dict layer;
    layer["pred_logits"] = logits;
    // Both bounds must fall on multiples of p_max, or vertices of neighbouring instances would
    // share a row. With p_max 20, the range 0 to 1000 becomes 50 instances.
    layer["pred_points"] = kd::dravik_detr::instance_points(pts, p);
    outs.append(layer);
  }
  return outs;
}

py::list all_but_last(py::list l) {
  py::list out;
  const size_t n = py::len(l);
  // Written as i + 1 < n because n is unsigned: n - 1 would wrap round for an empty list, whereas
  // this yields an empty result.
  for (size_t i = 0; i + 1 < n; ++i) out.append(l[i]);
  return out;
}

py::object last(py::list l) {
  // The explicit check keeps len - 1 from wrapping round and gives the error that Python raises
  // for l[-1] on an empty list.
  if (py::len(l) == 0) kd::raise_index_error("list index out of range");
  return l[py::len(l) - 1];
}

py::dict forward(py::object self, py::object images, py::object targets) {
  const at::Tensor img = as_tensor(images);
  const int64_t batch = img.size(0);
  const bool export_mode = kd::truth(self.attr("export_mode"));

  py::object x = self.attr("normalizer")(images);
  py::object feats = self.attr("backbone")(x);
  py::object fpn = self.attr("neck")(feats);

  const int64_t n_levels = kd::to_int64(self.attr("num_levels"));
  if (n_levels == INT64_MIN) kd::raise_value_error("num_levels is too large");  // -n_levels must exist
  // Takes the last n_levels neck maps: with four maps and n_levels 3, maps 1 to 3 become decoder
  // memory. fpn itself stays whole for the heatmap head.
  py::list kept(fpn[py::slice(-n_levels, PY_SSIZE_T_MAX, 1)]);
  std::vector<at::Tensor> mem_maps;
  for (py::handle m : kept) mem_maps.push_back(as_tensor(m));

  py::object pos2d = self.attr("pos2d");
  py::object coarse = self.attr("coarse_encoder");
  // The coarse encoder replaces just the last kept map, and does so before the sizes are read and
  // the memory is flattened.
  if (!coarse.is_none() && !mem_maps.empty()) {
    py::object m = py::cast(mem_maps.back());
    mem_maps.back() = as_tensor(coarse(m, pos2d(m)));
  }

  // The (h, w) pairs follow the order in which the maps are flattened, so the decoder can tell
  // where each level starts: sizes (4, 8) and (2, 4) cover entries 0 to 31 and 32 to 39.
  py::list shapes;
  for (const auto& m : mem_maps) shapes.append(py::make_tuple(m.size(-2), m.size(-1)));
  const at::Tensor memory = kd::dravik_detr::flatten_levels(mem_maps);

  py::object memory_pos = py::none();
  py::object level_embed = self.attr("level_embed");
  // level_embed exists just for dense cross-attention; in the other case memory_pos stays None.
  // The positions are computed from the same maps in the same order as the memory, so their
  // entries line up.
  if (!level_embed.is_none()) {
    std::vector<at::Tensor> pos;
    for (const auto& m : mem_maps) pos.push_back(as_tensor(pos2d(py::cast(m))));
    memory_pos = py::cast(kd::dravik_detr::flatten_levels_plus(pos, as_tensor(level_embed)));
  }

  py::object query_embed = self.attr("query_embed");
  std::vector<py::object> q = kd::unpack(query_embed(batch), 3);
  at::Tensor content = as_tensor(q[0]), pos_static = as_tensor(q[1]), ref = as_tensor(q[2]);
  py::object lwh = level_wh(self, shapes, ref);
  // Taken before denoising queries are appended; it is later the boundary at which the decoder
  // output is split.
  const int64_t n_match = content.size(1);

  py::object attn_mask = py::none();
  py::object dn_pack = py::none();
  py::object dn_meta = py::none();
  int64_t n_dn = 0;
  py::object dn = self.attr("dn");
  // All four conditions must hold: training mode, given targets, a built branch and no export
  // mode. A training pass without targets therefore runs on matching queries alone.
  const bool use_dn = kd::truth(self.attr("training")) && !targets.is_none() && !dn.is_none() && !export_mode;
  if (use_dn) {
    // The branch receives the point embedding tables held by query_embed, so denoising and
    // matching queries share these weights and both train them.
    dn_pack = dn(targets, batch, query_embed.attr("pt_content").attr("weight"),
                 query_embed.attr("pt_pos").attr("weight"));
  }
  // The generator returns None for a batch without real instances; the pass then continues with no
  // mask and no denoising output.
  if (!dn_pack.is_none()) {
    std::vector<py::object> pack = kd::unpack(dn_pack, 4);
    const at::Tensor dn_content = as_tensor(pack[0]);
    // Matching queries must stay in front, as both the mask and the split below count on it.
    // Converting to the existing dtype keeps the concatenation from promoting the content to a
    // wider type.
    content = kd::dravik_detr::append_queries(content, dn_content, content.scalar_type());
    pos_static = kd::dravik_detr::append_queries(pos_static, as_tensor(pack[1]), pos_static.scalar_type());
    ref = kd::dravik_detr::append_queries(ref, as_tensor(pack[2]), at::kFloat);
    dn_meta = pack[3];
    n_dn = dn_content.size(1);
    // The metadata counts instances, the mask counts point queries. For 8 ground-truth slots, 5
    // groups and p_max 20, this is 16 * 20 = 320, and 5 * 320 = 1600 matches n_dn.
    py::object group_size = py::object(dn_meta["dn_per_group"]) * py::object(self.attr("p_max"));
    attn_mask = module_global("build_dn_attn_mask")(n_match, n_dn, dn_meta["num_groups"], group_size,
                                                    py::arg("device") = py::cast(content.device()));
  }

  // One decoder pass serves both query kinds. It returns two lists with one entry per layer, the
  // hidden states and the points, which split_outputs walks in step.
  std::vector<py::object> dec =
      kd::unpack(self.attr("decoder")(content, pos_static, ref, memory, shapes, lwh, py::arg("memory_pos") = memory_pos,
                                  py::arg("attn_mask") = attn_mask),
             2);

  // Limited to the first n_match queries, so the main outputs have the same shape with and without
  // denoising.
  py::list main = split_outputs(self, dec[0], dec[1], py::int_(0), py::int_(n_match));
  py::object final_layer = last(main);
  py::dict out;
  out["pred_logits"] = final_layer["pred_logits"];
  out["pred_points"] = final_layer["pred_points"];
  // The final layer is reported at the top level and the earlier ones here: six decoder layers
  // give five auxiliary entries, a single layer gives none.
  out["aux_outputs"] = export_mode ? py::list() : all_but_last(main);
  py::object heatmap_head = self.attr("heatmap_head");
  // Uses the first map of the full neck output, which is available even when num_levels leaves
  // that map out of the decoder memory.
  if (!heatmap_head.is_none() && !export_mode) out["heatmap_logits"] = heatmap_head(fpn[py::int_(0)]);
  out["dn_outputs"] = py::none();
  if (!dn_pack.is_none()) {
    // The denoising queries sit directly behind the matching ones, so their range starts at
    // n_match and covers n_dn entries.
    py::list dn_out = split_outputs(self, dec[0], dec[1], py::int_(n_match), py::int_(n_match + n_dn));
    py::object dn_last = last(dn_out);
    py::dict d;
    d["pred_logits"] = dn_last["pred_logits"];
    d["pred_points"] = dn_last["pred_points"];
    d["aux_outputs"] = all_but_last(dn_out);
    // Passed on unchanged; its gt_index ties each denoising instance to its source slot, with -1
    // for padding.
    d["dn_meta"] = dn_meta;
    out["dn_outputs"] = d;
  }
  return out;
}

// Checks the configuration first and builds submodules after that, so a bad key or count fails
// before the backbone is created. The later steps depend on earlier ones: the neck needs the
// backbone's channels, and the heads and the denoising branch need the resolved p_max.
void construct(py::object self, py::object labelspace, py::object cfg_model) {
  kd::nn_module_type().attr("__init__")(self);
  py::dict cfg = det::plain_copy(cfg_model);
  py::tuple model_keys = module_global("MODEL_KEYS"), dn_keys = module_global("DN_KEYS");

  det::refuse_keys("unknown model config keys: ", det::sorted_unknown(cfg, {model_keys}));
  // Apart from these two optional keys, each model key must be present; defaults do not fill in
  // the others.
  det::refuse_keys("model config is missing keys: ",
                   det::sorted_missing(cfg, model_keys, det::text_tuple({"name", "heatmap_sigma"})));
  // A false or empty section becomes an empty dict, which passes the key check and builds no
  // denoising branch.
  py::dict dn_cfg = kd::truth(cfg["denoising"]) ? det::plain_copy(cfg["denoising"]) : py::dict();
  det::refuse_keys("unknown model.denoising keys: ", det::sorted_unknown(dn_cfg, {dn_keys}));

  self.attr("labelspace") = labelspace;
  py::object k = labelspace.attr("num_classes");
  self.attr("num_classes") = k;
  py::object d = kd::to_int(cfg["d_model"]);
  py::object nhead = kd::to_int(cfg["nhead"]);
  self.attr("d_model") = d;
  py::object p = det::resolve_p_max(cfg["p_max"], labelspace);
  self.attr("p_max") = p;

  py::object n_inst = kd::to_int(cfg["num_instances"]);
  py::object n_levels = kd::to_int(cfg["num_levels"]);
  py::object cross_attn = kd::to_str(cfg["cross_attn"]);
  py::object n_layers = kd::to_int(cfg["decoder_layers"]);
  // A detector without instance slots, memory levels or decoder layers has
  // nothing to predict with; refuse it here rather than fail inside the
  // forward pass.
  if (less_than_one(n_inst)) kd::raise_value_error("model.num_instances must be >= 1");
  if (less_than_one(n_levels)) kd::raise_value_error("model.num_levels must be >= 1, got " + kd::utf8(kd::to_str(n_levels)));
  if (less_than_one(n_layers)) {
    kd::raise_value_error("model.decoder_layers must be >= 1, got " + kd::utf8(kd::to_str(n_layers)));
  }
  self.attr("num_instances") = n_inst;
  self.attr("num_levels") = n_levels;
  self.attr("cross_attn") = cross_attn;
  self.attr("decoder_layers") = n_layers;
  // Consulted for heatmap_sigma and for the settings of an enabled denoising section.
  py::object defaults = kd::getitem(kd::import_attr("kelvor_dravik.config", "DEFAULTS"), py::str("model"));
  self.attr("heatmap_sigma") = py::float_(kd::to_float(cfg.contains("heatmap_sigma") ? cfg["heatmap_sigma"]
                                                                                     : defaults["heatmap_sigma"]));
  // A plain attribute that forward reads on each call, so it can be switched on a built detector.
  self.attr("export_mode") = py::bool_(false);
  det::register_label_buffers(self, labelspace, p);

  py::object bb = det::build_normalizer_and_backbone(self, cfg, module_global("ImageNormalizer"),
                                                     module_global("TimmBackbone"));
  py::object channels = bb.attr("channels");
  py::int_ n_bb(py::len(channels));
  // A Python slice does not complain about too many levels: asking for the last 5 of 4 maps
  // returns 4, while the decoder would have been built for 5. Hence the check here.
  if (kd::rich_compare(n_levels, n_bb, Py_GT)) {
    kd::raise_value_error("num_levels=" + kd::utf8(kd::to_str(n_levels)) + " exceeds the " +
                          kd::utf8(kd::to_str(n_bb)) + " backbone levels");
  }
  // The neck is asked for one output per backbone level, not per num_levels; forward does the
  // selection.
  self.attr("neck") = module_global("LightFPN")(channels, d, py::arg("num_outs") = n_bb);
  // Floor division keeps the argument an integer, which true division would turn into a float: 256
  // gives 128.
  self.attr("pos2d") = module_global("SinePositionEmbedding2D")(py::arg("num_pos_feats") = d.attr("__floordiv__")(2),
                                                                py::arg("normalize") = true);

  py::object ffn = kd::to_int(cfg["dim_feedforward"]);
  py::object dropout = py::float_(kd::to_float(cfg["dropout"]));
  py::object n_coarse = kd::to_int(cfg["coarse_self_attn_layers"]);
  // A count of zero or less stores None, which forward takes as the signal to leave the last map
  // as it is.
  const bool pos_coarse = kd::rich_compare(n_coarse, py::int_(0), Py_GT);
  self.attr("coarse_encoder") =
      pos_coarse ? module_global("CoarseContextEncoder")(n_coarse, d, nhead, ffn, dropout) : py::none();

  // Just the exact text "dense" creates the table, with one row of width d_model per memory level.
  // Any other value stores None and forward then passes no memory positions.
  if (kd::utf8(cross_attn) == "dense") {
    py::object torch = py::module_::import("torch");
    py::object param = kd::import_attr("torch.nn", "Parameter")(torch.attr("zeros")(n_levels, d));
    kd::import_attr("torch.nn.init", "normal_")(param);  // standard normal, without autograd
    // Assigning a Parameter registers it with the module under this name, the one that the
    // no_decay rule looks for.
    self.attr("level_embed") = param;
  } else {
    self.attr("level_embed") = py::none();
  }

  // Shares n_inst and p with the rest of the detector: split_outputs later regroups the queries in
  // runs of p_max.
  self.attr("query_embed") = module_global("HierarchicalQueryEmbed")(n_inst, p, d);
  self.attr("decoder") = module_global("DravikDecoder")(
      py::arg("num_layers") = n_layers, py::arg("d_model") = d, py::arg("n_heads") = nhead, py::arg("d_ffn") = ffn,
      py::arg("dropout") = dropout, py::arg("n_levels") = n_levels,
      py::arg("n_points") = kd::to_int(cfg["deformable_points"]), py::arg("cross_attn") = cross_attn,
      py::arg("iterative_refine") = kd::truth(cfg["iterative_refine"]));

  py::object class_head = module_global("ClassHead");
  py::list heads;
  const int64_t nl = kd::to_int64(n_layers);
  // One separate head per decoder layer, since split_outputs indexes the heads by layer.
  for (int64_t i = 0; i < nl; ++i) heads.append(class_head(d, k, p));
  // ModuleList registers the heads as submodules; in a plain list their parameters would be
  // missing from the detector's parameters and state.
  self.attr("class_heads") = kd::import_attr("torch.nn", "ModuleList")(heads);

  self.attr("heatmap_head") =
      kd::truth(cfg["aux_heatmap"]) ? module_global("LineHeatmapHead")(d, 128, k) : py::none();

  self.attr("dn") = py::none();
  // A section without "enabled" builds no denoising branch; its other keys
  // fall back to the run configuration's defaults.
  py::object dn_defaults = defaults["denoising"];
  // A section of enabled and max_groups 3 uses 3 groups and takes the noise settings and
  // max_instances from the defaults.
  auto get = [&](const char* key) -> py::object {
    return dn_cfg.contains(key) ? py::reinterpret_borrow<py::object>(dn_cfg[key]) : kd::getitem(dn_defaults, py::str(key));
  };
  if (dn_cfg.contains("enabled") && kd::truth(dn_cfg["enabled"])) {
    // Gets the detector's own class count, p_max and width, because its queries are concatenated
    // with the matching ones and go through the same decoder and heads.
    self.attr("dn") = module_global("DNQueryGenerator")(
        k, p, d, py::arg("label_noise") = kd::to_float(get("label_noise")),
        py::arg("point_noise") = kd::to_float(get("point_noise")), py::arg("neg_scale") = kd::to_float(get("neg_scale")),
        py::arg("max_instances") = kd::to_int(get("max_instances")), py::arg("max_groups") = kd::to_int(get("max_groups")));
  }
  // Starts empty, so the first forward builds the table. As an ordinary attribute holding a tuple,
  // it stays out of the state dict.
  self.attr("_level_cache") = py::none();
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  // Bound before anything else, because construct and forward find their classes and
  // build_dn_attn_mask through it.
  module_global.bind(m);
  m.doc() =
      "Query-based polyline detector: backbone, feature-pyramid neck, optional coarse self-attention,\n"
      "point-query decoder over the multi-level memory, a class head per decoder layer, an optional\n"
      "line heatmap head and, in training, contrastive denoising queries.";
  kd::bind_imports(m, {{"np", "numpy"}});
  det::bind_common_imports(m);
  // Each entry places a name among the module's globals, under which construct or forward looks it
  // up.
  kd::bind_imports(m, {{"CoarseContextEncoder", "kelvor_dravik.models.decoder", "CoarseContextEncoder"},
                      {"DravikDecoder", "kelvor_dravik.models.decoder", "DravikDecoder"},
                      {"DNQueryGenerator", "kelvor_dravik.models.denoising", "DNQueryGenerator"},
                      {"build_dn_attn_mask", "kelvor_dravik.models.denoising", "build_dn_attn_mask"},
                      {"ClassHead", "kelvor_dravik.models.heads", "ClassHead"},
                      {"LineHeatmapHead", "kelvor_dravik.models.heads", "LineHeatmapHead"},
                      {"SinePositionEmbedding2D", "kelvor_dravik.models.position", "SinePositionEmbedding2D"},
                      {"HierarchicalQueryEmbed", "kelvor_dravik.models.queries", "HierarchicalQueryEmbed"}});

  // The accepted keys of the "model" section and of its "denoising" mapping,
  // in their fixed order (not taken from the editable package defaults).
  m.attr("MODEL_KEYS") = det::text_tuple({"name", "backbone", "pretrained", "out_indices", "grad_checkpointing",
                                          "freeze_bn", "frozen_stages", "d_model", "nhead", "dim_feedforward",
                                          "dropout", "num_levels", "coarse_self_attn_layers", "decoder_layers",
                                          "cross_attn", "deformable_points", "num_instances", "p_max",
                                          "iterative_refine", "aux_heatmap", "heatmap_sigma", "denoising"});
  // These keys are checked for unknown names only; unlike most model keys, a missing one is no
  // error.
  m.attr("DN_KEYS") =
      det::text_tuple({"enabled", "label_noise", "point_noise", "neg_scale", "max_instances", "max_groups"});

  py::object cls = kd::make_module_class(
      m, "DravikDETR",
      "Query-based polyline detector.  forward(images, targets=None) returns pred_logits (B, N, K),\n"
      "pred_points (B, N, P, 2), aux_outputs, heatmap_logits (when built, outside export mode) and\n"
      "dn_outputs (the denoising branch's outputs in training, else None).");

  kd::def_method(
      cls, "__init__",
      [](py::object self, py::object labelspace, py::object cfg_model) { construct(self, labelspace, cfg_model); },
      py::arg("labelspace"), py::arg("cfg_model"));

  // Computed from the attributes at each access: 50 instances of 20 vertices give 1000.
  kd::def_property_readonly(
      cls, "num_queries", [](py::object self) { return self.attr("num_instances") * self.attr("p_max"); },
      "num_instances * p_max matching point queries.");

  kd::def_method(
      cls, "_level_wh",
      [](py::object self, py::object shapes, const at::Tensor& ref) { return level_wh(self, shapes, ref); },
      py::arg("shapes"), py::arg("ref"));

  kd::def_method(
      cls, "_split_outputs",
      [](py::object self, py::object hs_list, py::object pts_list, py::object start, py::object stop) {
        return split_outputs(self, hs_list, pts_list, start, stop);
      },
      py::arg("hs_list"), py::arg("pts_list"), py::arg("start"), py::arg("stop"));

  // With targets left out there is no denoising branch, even in training mode.
  kd::def_method(
      cls, "forward", [](py::object self, py::object images, py::object targets) { return forward(self, images, targets); },
      py::arg("images"), py::arg("targets") = py::none());

  // Handed over as a function of the detector, because the embedding names can be collected only
  // from a built instance.
  det::def_param_groups(cls, &detr_group_rules);

  det::def_num_params(cls);
}
