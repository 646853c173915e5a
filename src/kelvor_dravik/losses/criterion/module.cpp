// kelvor_dravik.losses.criterion: the training criterion of the query-based
// detector.  Every decoder layer is matched to the targets on its own (the
// earlier layers optionally one-to-many), the denoising layers are scored
// against the instances they copy, the auxiliary heatmap by BCE + Dice; the
// terms come back unweighted with their weighted total.
#include "kd/torch_pch.h"

#include <string>
#include <vector>

#include "vertex_math.h"
#include "criterion_terms.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyclass.h"
#include "kd/pyglue.h"
#include "kd/pyobj.h"
#include "kd/torch_util.h"

namespace py = pybind11;
namespace kc = kd::criterion;

namespace {

// The order is shared by position with terms_dict, kDnKeys and the cfg_keys in the module init:
// class, vertex L1, direction, pad. Reordering one of them alone files a loss or a weight under
// the wrong key.
const char* const kLayerKeys[4] = {"loss_cls", "loss_points", "loss_dir", "loss_pad"};
const char* const kDnKeys[4] = {"loss_dn_cls", "loss_dn_points", "loss_dn_dir", "loss_dn_pad"};

// The functions the module imported by name, as loaded.  While the module's
// names still hold them, the terms run on the linked kernels directly (the
// same definitions); a replaced name is called as it is.
struct Stock {
  // Each pointer owns one reference taken at module init and not given back, so the address can't
  // be reused by another object and a plain pointer comparison is enough to detect a replaced
  // name.
  PyObject* focal = nullptr;
  PyObject* vertex[4] = {nullptr, nullptr, nullptr, nullptr};
  PyObject* point_terms = nullptr;  // DravikCriterion._point_terms
};
Stock g_stock;
// Same order as Stock::vertex: entry i names the function whose loaded object is
// g_stock.vertex[i].
const char* const kVertexNames[4] = {"masked_point_l1", "segment_mask", "edge_direction_loss", "pad_slot_loss"};

kd::ModuleNamespace module_global;  // the module's globals, read at each use

// mapping[key] when the mapping holds the key, else None.
py::object optional_item(py::handle mapping, const char* key) {
  py::str k(key);
  if (PyDict_CheckExact(mapping.ptr())) {
    // The lookup gives a borrowed reference, and null both for an absent key and for a failed
    // lookup; only the pending-error check tells the two apart. Callers can't distinguish an
    // absent key from a stored None, and treat both as "not supplied".
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), k.ptr());
    if (!v && PyErr_Occurred()) kd::raise_pending();
    return v ? kd::borrow(v) : py::none();
  }
  return kd::contains(mapping, k) ? kd::getitem(mapping, k) : py::none();
}

// The entries of a sequence that may be absent, None or empty, collected once.
std::vector<py::object> layer_list(py::handle seq) {
  std::vector<py::object> out;
  if (seq.is_none()) return out;
  // PySequence_List builds a new list, so the layers are fixed here even if the caller's sequence
  // changes later. An empty sequence gives an empty vector, just as None does.
  py::list items = py::reinterpret_steal<py::list>(kd::steal(PySequence_List(seq.ptr())).release());
  for (py::handle h : items) out.push_back(py::reinterpret_borrow<py::object>(h));
  return out;
}

// Compares by identity, and all five names count together: replacing sigmoid_focal_loss alone also
// sends the vertex terms through the module's names. focal_any makes its own narrower check on the
// focal name.
bool stock_names() {
  if (module_global("sigmoid_focal_loss").ptr() != g_stock.focal) return false;
  for (int i = 0; i < 4; ++i)
    if (module_global(kVertexNames[i]).ptr() != g_stock.vertex[i]) return false;
  return true;
}

// Materialise a mapping result once as a dict (a dict subclass or any other
// mapping is copied), so iterating it never trusts the object's own type.
py::dict as_dict(py::handle obj) {
  // An exact dict is passed through without a copy, so writing to the result would write to the
  // caller's object.
  if (PyDict_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::dict>(obj);
  return py::dict(kd::import_attr("builtins", "dict")(obj));
}

// The list is a snapshot of the pairs, so the dict may be changed while the list is walked.
py::list dict_items(const py::dict& d) {
  return py::reinterpret_steal<py::list>(kd::steal(PyDict_Items(d.ptr())).release());
}

at::Tensor f32(py::handle v) { return py::cast<at::Tensor>(v).to(at::kFloat); }

// The criterion kernels' argument errors as the interpreter's ValueError.
template <class F>
auto value_errors(F&& f) -> decltype(f()) {
  // Only std::invalid_argument is converted here; other exceptions leave unchanged. The decltype
  // return lets the wrapper serve both void checks and calls that yield a value, such as
  // dn_queries.
  try {
    return f();
  } catch (const std::invalid_argument& e) {
    kd::raise_value_error(e.what());
  }
}

void check_real(const at::Tensor& inst_mask_at, const at::Tensor& labels_at, int64_t k, const char* padded_msg) {
  value_errors([&] { kc::check_real(inst_mask_at, labels_at, k, padded_msg); });
}

// ------------------------------------------------------------ configuration

py::dict resolve_loss_cfg(py::object cfg_loss) {
  py::object deepcopy = kd::import_attr("copy", "deepcopy");
  py::object defaults = kd::getitem(module_global("DEFAULTS"), py::str("loss"));
  // The deep copy keeps nested sections apart from DEFAULTS; with a shallow one, a caller editing
  // the returned config would change the package defaults for later criteria.
  py::object copied = kd::steal(PyObject_CallOneArg(deepcopy.ptr(), defaults.ptr()));
  py::dict result = PyDict_CheckExact(copied.ptr()) ? py::reinterpret_borrow<py::dict>(copied)
                                                    : py::dict(kd::import_attr("builtins", "dict")(copied));
  // Truth is tested before the type, so None and any empty value give the plain defaults, and the
  // type error is reached only by non-empty input.
  if (cfg_loss.is_none() || !kd::truth(cfg_loss)) return result;
  if (!PyDict_CheckExact(cfg_loss.ptr())) {
    kd::raise_type_error(std::string("cfg_loss must be a dict, got ") + Py_TYPE(cfg_loss.ptr())->tp_name);
  }
  py::str matcher_key("matcher");
  // items collected once: the user's section is not trusted to stay put
  py::list items = py::reinterpret_steal<py::list>(kd::steal(PyDict_Items(cfg_loss.ptr())).release());
  for (py::handle kv : items) {
    py::object key = kv[py::int_(0)], value = kv[py::int_(1)];
    // Only "matcher" is merged one level deep; other keys replace the default value whole. With
    // default {"cls": 2, "points": 5} and user {"points": 7} the merged section is {"cls": 2,
    // "points": 7}. A None or empty user section leaves the defaults as they are.
    if (kd::rich_compare(key, matcher_key, Py_EQ)) {
      py::object base = kd::getitem(result, matcher_key);
      py::dict merged;
      py::list base_items = py::reinterpret_steal<py::list>(kd::steal(PyMapping_Items(base.ptr())).release());
      for (py::handle bkv : base_items) merged[bkv[py::int_(0)]] = bkv[py::int_(1)];
      if (!value.is_none() && kd::truth(value)) {
        py::object user = PyDict_Check(value.ptr()) ? value : kd::import_attr("builtins", "dict")(value);
        py::list user_items = py::reinterpret_steal<py::list>(kd::steal(PyDict_Items(user.ptr())).release());
        for (py::handle ukv : user_items) merged[ukv[py::int_(0)]] = ukv[py::int_(1)];
      }
      result[key] = merged;
    } else {
      result[key] = value;
    }
  }
  return result;
}

void init(py::object self, py::object labelspace, py::object cfg_loss, py::object num_decoder_layers) {
  // nn.Module's own initialiser has to come first, because a module refuses submodule assignments
  // until its internal tables exist.
  kd::nn_module_type().attr("__init__")(self);
  // Resolved through the module's globals, so a replaced resolve_loss_cfg takes effect here too;
  // its result may be any mapping, which as_dict then normalises for the reads below.
  py::object cfg_obj = module_global("resolve_loss_cfg")(cfg_loss);
  self.attr("cfg") = cfg_obj;
  py::dict cfg = as_dict(cfg_obj);
  self.attr("num_classes") = kd::to_int(labelspace.attr("num_classes"));
  self.attr("p_max") = kd::to_int(labelspace.attr("p_max"));
  for (const char* key : {"focal_alpha", "focal_gamma", "aux_weight", "dn_weight"})
    self.attr(key) = py::float_(kd::to_float(kd::getitem(cfg, py::str(key))));
  const double aux_weight = kd::to_float(self.attr("aux_weight"));
  // The key is optional and negative values become 0. In forward both 0 and 1 mean one-to-one
  // matching.
  py::object k = cfg.contains("one_to_many_k") ? kd::to_int(cfg["one_to_many_k"]) : py::int_(0);
  self.attr("one_to_many_k") = kd::rich_compare(k, py::int_(0), Py_LT) ? py::int_(0) : k;
  // The last decoder layer is the main output, so 6 layers leave 5 auxiliary ones. The clamp keeps
  // a layer count of 0 from giving -1.
  py::object aux = kd::to_int(num_decoder_layers) - py::int_(1);
  self.attr("num_aux") = kd::rich_compare(aux, py::int_(0), Py_LT) ? py::int_(0) : aux;
  const int64_t num_aux = kd::to_int64(self.attr("num_aux"));
  py::object mcfg = kd::getitem(cfg, py::str("matcher"));
  self.attr("matcher") = module_global("PolylineHungarianMatcher")(
      py::arg("cost_class") = kd::to_float(kd::getitem(mcfg, py::str("cls"))),
      py::arg("cost_point") = kd::to_float(kd::getitem(mcfg, py::str("points"))),
      py::arg("focal_alpha") = self.attr("focal_alpha"), py::arg("focal_gamma") = self.attr("focal_gamma"));
  // LAYER_TERMS maps a loss key to its config key, so base["loss_points"] takes cfg["points"].
  // These unscaled values stay on the instance because weight_for derives further layer weights
  // from them.
  py::dict base;
  for (py::handle kv : dict_items(as_dict(module_global("LAYER_TERMS"))))
    base[kv[py::int_(0)]] = py::float_(kd::to_float(kd::getitem(cfg, kv[py::int_(1)])));
  self.attr("base_weights") = base;
  // A copy is needed: the loops below walk base while inserting into weights, and base must keep
  // only the four per-layer keys.
  py::dict weights = base.attr("copy")();
  weights["loss_hm_bce"] = py::float_(kd::to_float(kd::getitem(cfg, py::str("heatmap_bce"))));
  weights["loss_hm_dice"] = py::float_(kd::to_float(kd::getitem(cfg, py::str("heatmap_dice"))));
  for (int64_t i = 0; i < num_aux; ++i) {
    for (auto kv : base) {
      // With loss_points at 5.0 and aux_weight 0.5, each of loss_points_l0, loss_points_l1 and so
      // on gets 2.5. The key format must agree with the suffix forward adds and the one weight_for
      // splits off.
      weights[py::str(kd::utf8(kv.first) + "_l" + std::to_string(i))] = py::float_(kv.second.cast<double>() * aux_weight);
    }
  }
  const double dn_weight = kd::to_float(self.attr("dn_weight"));
  py::dict dn_key = as_dict(module_global("_DN_KEY"));
  // A denoising term has one weight however many denoising layers there are, since forward sums
  // those layers under a single key before weighting.
  for (auto kv : base) weights[kd::getitem(dn_key, kv.first)] = py::float_(kv.second.cast<double>() * dn_weight);
  self.attr("weights") = weights;
}

py::object weight_for(py::object self, py::object key) {
  py::dict weights = self.attr("weights");
  PyObject* v = PyDict_GetItemWithError(weights.ptr(), key.ptr());
  if (v) return kd::borrow(v);
  if (PyErr_Occurred()) kd::raise_pending();
  // Splits at the last "_l": "loss_points_l7" gives ("loss_points", "_l", "7"). Without a
  // separator the middle part is empty and the lookup ends in KeyError, as it does when the front
  // part is no base key, for example "loss_dn_points_l0". The text after "_l" isn't checked.
  py::tuple parts = key.attr("rpartition")("_l");
  py::dict base = self.attr("base_weights");
  if (kd::truth(parts[1]) && base.contains(parts[0])) {
    py::float_ w(kd::to_float(base[parts[0]]) * kd::to_float(self.attr("aux_weight")));
    // Stored in the instance's own dict, so the next request for this key is answered by the first
    // lookup and `weights` lists the derived entry as well.
    weights[key] = w;
    return std::move(w);
  }
  PyErr_SetObject(PyExc_KeyError, py::make_tuple(py::str("no weight for loss key '") + py::str(key) + py::str("'")).ptr());
  throw py::error_already_set();
}

// ----------------------------------------------------------------- layers

void check_layer(py::object self, const at::Tensor& logits, const at::Tensor& points, const std::string& name) {
  const int64_t k = kd::to_int64(self.attr("num_classes")), p = kd::to_int64(self.attr("p_max"));
  value_errors([&] { kc::check_layer(logits, points, k, p, name); });
}

using Terms3 = std::tuple<at::Tensor, at::Tensor, at::Tensor>;

// The floor of 1 keeps an empty mask from becoming a zero divisor, so a term whose sum is 0 comes
// out as 0 and not as NaN.
at::Tensor count_floor1(const at::Tensor& mask) { return mask.sum().to(at::kFloat).clamp_min(1.0); }

// The three vertex terms through the module's imported names.
Terms3 point_terms_named(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid) {
  // Each sum has its own denominator: valid vertices, valid segments and padded slots. A single
  // pair with valid = [1, 1, 1, 0] has n_pts = 3 and n_pad = 1. The functions are called with
  // their default reduction, so a replacement must return a sum by default for these divisions to
  // hold.
  at::Tensor n_pts = count_floor1(valid);
  at::Tensor n_seg = count_floor1(py::cast<at::Tensor>(module_global("segment_mask")(gt, valid)));
  at::Tensor n_pad = count_floor1(valid.logical_not());
  at::Tensor l1 = py::cast<at::Tensor>(module_global("masked_point_l1")(pred, gt, valid));
  at::Tensor dir = py::cast<at::Tensor>(module_global("edge_direction_loss")(pred, gt, valid));
  at::Tensor pad = py::cast<at::Tensor>(module_global("pad_slot_loss")(pred, gt, valid));
  return {l1 / n_pts, dir / n_seg, pad / n_pad};
}

Terms3 point_terms_any(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid) {
  // The linked kernel is given float tensors, while replaced functions receive the tensors exactly
  // as passed in.
  if (stock_names()) return kc::point_terms(pred.to(at::kFloat), gt.to(at::kFloat), valid);
  return point_terms_named(pred, gt, valid);
}

py::tuple point_terms_py(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid) {
  auto t = point_terms_any(pred, gt, valid);
  return py::make_tuple(std::get<0>(t), std::get<1>(t), std::get<2>(t));
}

// _point_terms as the instance resolves it: the stock method on the linked
// path, an overriding one called as it is.
Terms3 point_terms_of(py::object self, const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid) {
  // Looked up on the type because an instance lookup creates a new bound method each time, which
  // could never be identical to the stored pointer. A subclass override shows up here as a
  // different object.
  py::object method = kd::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), "_point_terms"));
  bool stock_method = method.ptr() == g_stock.point_terms;
  if (stock_method) {
    // an instance attribute shadows the class's method
    PyObject** dictptr = _PyObject_GetDictPtr(self.ptr());
    if (dictptr && *dictptr && PyDict_GetItemString(*dictptr, "_point_terms")) stock_method = false;
  }
  if (stock_method) return point_terms_any(pred, gt, valid);
  // An override is called through the instance, so it gets self as usual, and its result is taken
  // apart as three tensors in the order L1, direction, pad. It is responsible for its own
  // normalisation.
  auto t = kd::unpack<3>(self.attr("_point_terms")(pred, gt, valid));
  return {py::cast<at::Tensor>(t[0]), py::cast<at::Tensor>(t[1]), py::cast<at::Tensor>(t[2])};
}

// sigmoid_focal_loss(logits, target, alpha, gamma, "sum") / norm
at::Tensor focal_any(const at::Tensor& logits, const at::Tensor& target, double alpha, double gamma,
                     const at::Tensor& norm) {
  if (module_global("sigmoid_focal_loss").ptr() == g_stock.focal)
    return kc::focal_term(logits.to(at::kFloat), target.to(at::kFloat), alpha, gamma, norm);
  // The replacement is asked for a sum, so dividing by norm happens outside it, and it sees the
  // logits and target without the float conversion of the linked path.
  return py::cast<at::Tensor>(module_global("sigmoid_focal_loss")(logits, target, alpha, gamma, "sum")) / norm;
}

// masked_point_l1(pred, gt, valid, reduction="none")
at::Tensor l1_none(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid, bool stock) {
  // The flag comes from the caller so that both directions of a pair are measured by the same
  // function and their values can be compared.
  if (stock) return kd::vertexcost::masked_point_l1(pred, gt, valid);
  return py::cast<at::Tensor>(module_global("masked_point_l1")(pred, gt, valid, py::arg("reduction") = "none"));
}

py::dict tile_targets(py::object targets, py::object k_obj) {
  const int64_t k = kd::to_int64(k_obj);
  kc::Targets t;
  t.labels = kd::tensor_item(targets, "labels");
  t.points = kd::tensor_item(targets, "points");
  t.valid = kd::tensor_item(targets, "valid");
  t.inst_mask = kd::tensor_item(targets, "inst_mask");
  const kc::Targets tiled = kc::tile(t, k);
  py::dict out;
  out["labels"] = tiled.labels;
  out["points"] = tiled.points;
  out["valid"] = tiled.valid;
  out["inst_mask"] = tiled.inst_mask;
  return out;
}

py::dict terms_dict(const char* const keys[4], const at::Tensor& cls, const at::Tensor& a, const at::Tensor& b,
                    const at::Tensor& c) {
  py::dict out;
  out[keys[0]] = cls;
  out[keys[1]] = a;
  out[keys[2]] = b;
  out[keys[3]] = c;
  return out;
}

py::dict matched_losses(py::object self, const at::Tensor& logits, const at::Tensor& points, py::object targets,
                        py::object k_obj) {
  const at::Device device = logits.device();
  at::Tensor labels_all = kd::tensor_item(targets, "labels");
  // The slot count is read before any tiling, because the flattened pair indices are used below on
  // the untiled targets.
  const int64_t g_slots = labels_all.size(1);
  int64_t k = kd::to_int64(k_obj);
  // A k of 1 skips both copies_for and the tiling, so the matcher then receives the caller's own
  // targets object.
  if (k > 1) k = kc::copies_for(k, logits.size(1), kd::tensor_item(targets, "inst_mask"), g_slots);
  py::object match_targets = k > 1 ? py::object(tile_targets(targets, py::int_(k))) : targets;
  py::object indices = self.attr("matcher")(logits, points, match_targets);

  // The pairs of the whole batch as flat index vectors.
  std::vector<std::array<at::Tensor, 3>> per_image;
  py::list entries = py::reinterpret_steal<py::list>(kd::steal(PySequence_List(indices.ptr())).release());
  for (py::handle entry : entries) {
    auto e = kd::unpack<3>(entry);
    at::Tensor q = py::cast<at::Tensor>(e[0]);
    // For an image without matches the other two entries are not cast at all; undefined tensors
    // stand in for them, and the image keeps its position in per_image, which is the batch index.
    if (q.numel() > 0) per_image.push_back({q, py::cast<at::Tensor>(e[1]), py::cast<at::Tensor>(e[2])});
    else per_image.push_back({q, at::Tensor(), at::Tensor()});
  }
  const kc::Pairs pairs = kc::flatten_pairs(per_image, g_slots, k, device);
  at::Tensor norm = kc::scalar_norm(pairs.n, device);
  const double alpha = kd::to_float(self.attr("focal_alpha")), gamma = kd::to_float(self.attr("focal_gamma"));
  // Without any pair the class term is still computed over all logits, so the queries keep a class
  // loss on a batch without targets. The vertex terms share a zero built from points, and the
  // result has the same four keys as the normal path.
  if (pairs.n == 0) {
    at::Tensor zero = kc::attached_zero(points);
    at::Tensor cls = focal_any(logits, kc::one_hot_target(logits, {}, {}, {}), alpha, gamma, norm);
    return terms_dict(kLayerKeys, cls, zero, zero, zero);
  }
  const at::Tensor &bi = pairs.b, &qi = pairs.q, &gi = pairs.g;
  at::Tensor labels = labels_all.to(device).index({bi, gi}).to(at::kLong);
  // Runs on the gathered pairs before the labels go into one_hot_target, so a matcher that points
  // at a padded slot fails with a clear message instead of training on padding.
  check_real(kd::tensor_item(targets, "inst_mask").to(device, at::kBool).index({bi, gi}), labels,
             kd::to_int64(self.attr("num_classes")), "matcher index refers to a padded (inst_mask False) instance");
  at::Tensor cls_target = kc::one_hot_target(logits, bi, qi, labels);
  at::Tensor gt_fwd = kd::tensor_item(targets, "points").to(device).index({bi, gi}).to(at::kFloat);
  at::Tensor valid = kd::tensor_item(targets, "valid").to(device).index({bi, gi}).to(at::kBool);
  // Both vertex orders are built for every pair, then pairs.rev picks one per pair, so the loss
  // follows the direction chosen during matching.
  at::Tensor gt_rev = py::cast<at::Tensor>(module_global("reverse_padded_points")(gt_fwd, valid));
  at::Tensor gt = kc::in_matched_order(pairs.rev, gt_fwd, gt_rev);
  at::Tensor pred = points.index({bi, qi});
  at::Tensor cls = focal_any(logits, cls_target, alpha, gamma, norm);
  auto pt = point_terms_of(self, pred, gt, valid);
  return terms_dict(kLayerKeys, cls, std::get<0>(pt), std::get<1>(pt), std::get<2>(pt));
}

py::dict dn_losses(py::object self, const at::Tensor& logits, const at::Tensor& points, py::object targets,
                   const at::Tensor& gt_index_in, const at::Tensor& is_negative_in) {
  const at::Device device = logits.device();
  // Two index sets come out: the supervised queries (sb, sq), which carry the class term, and the
  // positives (pb, pq), which also carry labels and vertices. gidx gives the target slot of each
  // positive.
  const kc::DnQueries d = value_errors([&] { return kc::dn_queries(logits, gt_index_in, is_negative_in); });
  const at::Tensor &sb = d.sb, &sq = d.sq, &pb = d.pb, &pq = d.pq, &gidx = d.gidx;
  const int64_t s = d.supervised(), q = d.positive();
  if (s > 0) {
    at::Tensor inst_mask = kd::tensor_item(targets, "inst_mask").to(device, at::kBool);
    value_errors([&] { kc::check_dn_real(d, inst_mask); });
  }
  // Stays undefined when there are no positives; one_hot_target is then called with empty pb and
  // pq.
  at::Tensor labels;
  if (q > 0) {
    labels = kd::tensor_item(targets, "labels").to(device).index({pb, gidx}).to(at::kLong);
    const int64_t k = kd::to_int64(self.attr("num_classes"));
    value_errors([&] { kc::check_dn_labels(labels, k); });
  }
  at::Tensor cls_target = kc::one_hot_target(logits, pb, pq, labels);
  // The class term is divided by a norm built from the positive count, not from the number of
  // supervised queries, though its sum runs over all supervised ones.
  at::Tensor norm = kc::scalar_norm(q, device);
  const double alpha = kd::to_float(self.attr("focal_alpha")), gamma = kd::to_float(self.attr("focal_gamma"));
  // With nothing supervised the class term is a zero built from the logits, so the key is still
  // present.
  at::Tensor cls = s > 0 ? focal_any(logits.index({sb, sq}), cls_target.index({sb, sq}), alpha, gamma, norm)
                         : kc::attached_zero(logits);
  if (q == 0) {
    at::Tensor zero = kc::attached_zero(points);
    return terms_dict(kDnKeys, cls, zero, zero, zero);
  }
  at::Tensor pred = points.index({pb, pq});
  at::Tensor gt_fwd = kd::tensor_item(targets, "points").to(device).index({pb, gidx}).to(at::kFloat);
  at::Tensor valid = kd::tensor_item(targets, "valid").to(device).index({pb, gidx}).to(at::kBool);
  at::Tensor gt_rev = py::cast<at::Tensor>(module_global("reverse_padded_points")(gt_fwd, valid));
  // Read once, so a single decision covers the forward and the reversed cost.
  const bool stock = stock_names();
  at::Tensor l1_fwd = l1_none(pred, gt_fwd, valid, stock);
  at::Tensor l1_rev = l1_none(pred, gt_rev, valid, stock);
  // No matcher runs here, so the direction is settled by the smaller L1. Costs 0.8 forward and 0.3
  // reversed select the reversed order; at 0.5 against 0.5 the strict comparison keeps the forward
  // one. The comparison yields booleans, so no gradient passes through the choice.
  at::Tensor gt = kc::in_matched_order(l1_rev.lt(l1_fwd), gt_fwd, gt_rev);
  auto pt = point_terms_of(self, pred, gt, valid);
  return terms_dict(kDnKeys, cls, std::get<0>(pt), std::get<1>(pt), std::get<2>(pt));
}

// ---------------------------------------------------------------- forward

void add_terms(py::dict& losses, py::handle part, const std::string& suffix) {
  for (py::handle kv : dict_items(as_dict(part))) {
    py::object key = kv[py::int_(0)], value = kv[py::int_(1)];
    if (suffix.empty()) {
      losses[key] = value;
    } else {
      // The suffix keeps layers apart: "loss_cls" with "_l0" becomes "loss_cls_l0". An existing
      // entry with the same key would be overwritten, not added to.
      losses[py::str(kd::utf8(key) + suffix)] = value;
    }
  }
}

py::dict forward(py::object self, py::object outputs, py::object targets) {
  py::dict losses;
  at::Tensor logits = f32(kd::getitem(outputs, py::str("pred_logits")));
  at::Tensor points = f32(kd::getitem(outputs, py::str("pred_points")));
  // Fetched from the instance so that subclass overrides apply. Each layer is checked before it is
  // matched, and the name passed along identifies the failing layer in the error.
  py::object check = self.attr("_check_layer");
  py::object matched = self.attr("_matched_losses");
  check(logits, points, "pred");
  // The main layer is called without k and so uses the default of 1: it is matched one-to-one
  // whatever one_to_many_k says.
  add_terms(losses, matched(logits, points, targets), "");

  std::vector<py::object> aux = layer_list(optional_item(outputs, "aux_outputs"));
  const int64_t o2m = kd::to_int64(self.attr("one_to_many_k"));
  const int64_t k = o2m > 1 ? o2m : 1;
  for (size_t i = 0; i < aux.size(); ++i) {
    at::Tensor a_logits = f32(kd::getitem(aux[i], py::str("pred_logits")));
    at::Tensor a_points = f32(kd::getitem(aux[i], py::str("pred_points")));
    check(a_logits, a_points, "aux_outputs[" + std::to_string(i) + "]");
    add_terms(losses, matched(a_logits, a_points, targets, py::arg("k") = k), "_l" + std::to_string(i));
  }

  py::object hm = optional_item(outputs, "heatmap_logits");
  if (!hm.is_none()) {
    py::object hm_target = optional_item(targets, "heatmap");
    // The heatmap terms need both the prediction and the target; if either is absent or None their
    // keys are left out, and they add nothing to the total.
    if (!hm_target.is_none()) {
      at::Tensor hm_t = py::cast<at::Tensor>(hm);
      at::Tensor target = py::cast<at::Tensor>(hm_target).to(hm_t.device());
      py::object pair = module_global("heatmap_loss")(hm, target);
      py::tuple t = py::reinterpret_steal<py::tuple>(kd::steal(PySequence_Tuple(pair.ptr())).release());
      if (PyTuple_GET_SIZE(t.ptr()) != 2) kd::raise_value_error("heatmap_loss must return (bce, dice)");
      losses["loss_hm_bce"] = t[0];
      losses["loss_hm_dice"] = t[1];
    }
  }

  py::object dn = optional_item(outputs, "dn_outputs");
  if (!dn.is_none()) {
    py::object meta = kd::getitem(dn, py::str("dn_meta"));
    // The denoising output itself is layer 0, so "dn_outputs[1]" in an error message refers to the
    // first entry of its aux_outputs. All layers share the gt_index and is_negative of this one
    // dn_meta.
    std::vector<py::object> layers{dn};
    for (py::object& l : layer_list(optional_item(dn, "aux_outputs"))) layers.push_back(l);
    py::object dn_fn = self.attr("_dn_losses");
    py::dict acc;
    for (size_t j = 0; j < layers.size(); ++j) {
      at::Tensor d_logits = f32(kd::getitem(layers[j], py::str("pred_logits")));
      at::Tensor d_points = f32(kd::getitem(layers[j], py::str("pred_points")));
      check(d_logits, d_points, "dn_outputs[" + std::to_string(j) + "]");
      py::dict part = as_dict(dn_fn(d_logits, d_points, targets, kd::getitem(meta, py::str("gt_index")),
                                    kd::getitem(meta, py::str("is_negative"))));
      for (py::handle kv : dict_items(part)) {
        py::object key = kv[py::int_(0)], value = kv[py::int_(1)];
        if (acc.contains(key)) {
          // Layers are summed, not averaged: loss_dn_cls of 0.4 and 0.6 from two layers gives 1.0.
          // The addition makes a new tensor and leaves the first layer's value untouched.
          acc[key] = py::cast(py::cast<at::Tensor>(acc[key]) + py::cast<at::Tensor>(value));
        } else {
          acc[key] = value;
        }
      }
    }
    add_terms(losses, acc, "");
  }

  // One finiteness read-back over the detached, unweighted terms, then
  // their weighted sum.
  std::vector<py::object> names;
  // names[i] and terms[i] belong together, and the weights below follow the same order. They are
  // collected before loss_total is stored, so the total never includes itself.
  std::vector<at::Tensor> terms;
  for (auto kv : losses) {
    names.push_back(py::reinterpret_borrow<py::object>(kv.first));
    terms.push_back(py::cast<at::Tensor>(kv.second));
  }
  // Checked before weighting, so a bad term is reported under its own key even if its weight is 0,
  // rather than only showing up as a NaN total.
  const std::vector<size_t> bad = kc::non_finite(terms);
  if (!bad.empty()) {
    std::string failing;
    for (size_t i : bad) failing += (failing.empty() ? "" : ", ") + kd::utf8(names[i]);
    kd::raise_value_error("non-finite loss component(s): " + failing);
  }
  py::object wfor = self.attr("weight_for");
  std::vector<double> weights;
  // Goes through the instance's weight_for, so a key without a weight raises KeyError instead of
  // being dropped silently.
  for (const py::object& n : names) weights.push_back(kd::to_float(wfor(n)));
  losses["loss_total"] = kc::weighted_total(terms, weights, logits.device());
  return losses;
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() =
      "Training criterion of the query-based polyline detector: Hungarian-matched class and vertex\n"
      "terms for every decoder layer, denoising terms, auxiliary line-heatmap terms, and their\n"
      "weighted total.";
  // Comes first because the functions of this file read their imported names through module_global
  // on each call.
  module_global.bind(m);
  kd::bind_imports(m, {{"torch", "torch"}, {"Tensor", "torch", "Tensor"}, {"nn", "torch.nn"}});
  m.attr("DEFAULTS") = py::module_::import("kelvor_dravik.config").attr("DEFAULTS");
  m.attr("LabelSpace") = py::module_::import("kelvor_dravik.labelspace").attr("LabelSpace");
  m.attr("sigmoid_focal_loss") = py::module_::import("kelvor_dravik.losses.focal").attr("sigmoid_focal_loss");
  m.attr("heatmap_loss") = py::module_::import("kelvor_dravik.losses.heatmap").attr("heatmap_loss");
  py::module_ matcher = py::module_::import("kelvor_dravik.losses.matcher");
  m.attr("PolylineHungarianMatcher") = matcher.attr("PolylineHungarianMatcher");
  m.attr("reverse_padded_points") = matcher.attr("reverse_padded_points");
  py::module_ vertexcost = py::module_::import("kelvor_dravik.losses.vertexcost");
  for (const char* name : {"edge_direction_loss", "masked_point_l1", "pad_slot_loss", "segment_mask"})
    m.attr(name) = vertexcost.attr(name);
  // held by the module for the life of the process
  g_stock.focal = py::object(m.attr("sigmoid_focal_loss")).release().ptr();
  for (int i = 0; i < 4; ++i) g_stock.vertex[i] = py::object(m.attr(kVertexNames[i])).release().ptr();

  py::dict layer_terms, dn_key;
  const char* const cfg_keys[4] = {"cls", "points", "direction", "pad"};
  for (int i = 0; i < 4; ++i) {
    layer_terms[kLayerKeys[i]] = cfg_keys[i];
    dn_key[kLayerKeys[i]] = kDnKeys[i];
  }
  // Published as module attributes and read by __init__ at each construction, so a change to these
  // dicts affects criteria built afterwards.
  m.attr("LAYER_TERMS") = layer_terms;
  m.attr("_DN_KEY") = dn_key;

  m.def("resolve_loss_cfg", &resolve_loss_cfg, py::arg("cfg_loss"),
        "The package's default loss section (a deep copy) with the user's entries laid over it; the\n"
        "\"matcher\" entry is merged key by key.  A non-empty cfg_loss must be a plain dict.");

  py::object cls = kd::make_module_class(
      m, "DravikCriterion",
      "Criterion of DravikDETR.  DravikCriterion(labelspace, cfg_loss, num_decoder_layers);\n"
      "forward(outputs, targets) returns the unweighted terms and \"loss_total\", their sum weighted\n"
      "by `weights`.");
  kd::def_method(cls, "__init__", &init, py::arg("labelspace"), py::arg("cfg_loss"), py::arg("num_decoder_layers"));
  kd::def_method(cls, "weight_for", &weight_for, py::arg("key"),
                 "Weight of a loss key; auxiliary-layer keys beyond those built are derived and cached.");
  kd::def_method(cls, "forward", &forward, py::arg("outputs"), py::arg("targets"));
  kd::def_method(
      cls, "_check_layer",
      [](py::object self, const at::Tensor& logits, const at::Tensor& points, py::object name) {
        check_layer(self, logits, points, kd::utf8(kd::to_str(name)));
      },
      py::arg("logits"), py::arg("points"), py::arg("name"));
  kd::def_method(
      cls, "_point_terms",
      [](py::object, const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid) {
        return point_terms_py(pred, gt, valid);
      },
      py::arg("pred"), py::arg("gt"), py::arg("valid"));
  // Read from the class in the same way as in point_terms_of; the identity test there depends on
  // both lookups giving the same object.
  g_stock.point_terms = kd::steal(PyObject_GetAttrString(cls.ptr(), "_point_terms")).release().ptr();
  kd::def_staticmethod(cls, "_tile_targets", &tile_targets, py::arg("targets"), py::arg("k"));
  kd::def_method(cls, "_matched_losses", &matched_losses, py::arg("logits"), py::arg("points"), py::arg("targets"),
                 py::arg("k") = 1);
  kd::def_method(cls, "_dn_losses", &dn_losses, py::arg("logits"), py::arg("points"), py::arg("targets"),
                 py::arg("gt_index"), py::arg("is_negative"));
}
