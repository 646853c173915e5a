// kelvor_dravik.models.denoising: contrastive denoising queries (noised
// positive and negative copies of the ground-truth lines) and the attention
// mask that keeps them away from the matching queries and from each other.
#include "kd/torch_pch.h"

#include "dn_kernel.h"
#include "kd/checked.h"
#include "kd/pyglue.h"
#include "kd/pyobj.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyclass.h"
#include "kd/torch_util.h"

namespace py = pybind11;

namespace {

// The attributes are read again at each call, so a value assigned on the Python object after
// construction takes effect at the next forward or num_groups_for.
kd::denoising::Settings settings_of(py::handle self) {
  kd::denoising::Settings s;
  s.num_classes = kd::to_int64(self.attr("num_classes"));
  s.p_max = kd::to_int64(self.attr("p_max"));
  s.d_model = kd::to_int64(self.attr("d_model"));
  s.label_noise = kd::to_float(self.attr("label_noise"));
  s.point_noise = kd::to_float(self.attr("point_noise"));
  s.neg_scale = kd::to_float(self.attr("neg_scale"));
  s.max_instances = kd::to_int64(self.attr("max_instances"));
  s.max_groups = kd::to_int64(self.attr("max_groups"));
  return s;
}

at::Tensor target_tensor(py::handle targets, const char* key) {
  py::object v = targets[py::str(key)];
  // Checked ahead of the cast so that a wrong entry is reported as a type error that names its
  // key.
  if (!THPVariable_Check(v.ptr())) {
    kd::raise_type_error(std::string("targets['") + key + "'] must be a tensor, not " + Py_TYPE(v.ptr())->tp_name);
  }
  return py::cast<at::Tensor>(v);
}

// Validates and converts the targets, then hands them to the kernel. The result is None when no
// image has a real instance, otherwise a tuple of content, static positions, reference points and
// a metadata dict; callers must handle both.
py::object forward(py::object self, py::handle targets, const at::Tensor& pt_content, const at::Tensor& pt_pos) {
  kd::denoising::Targets t;
  t.labels = target_tensor(targets, "labels");
  t.inst_mask = target_tensor(targets, "inst_mask").to(at::kBool);
  at::Tensor points = target_tensor(targets, "points").to(at::kFloat);
  t.n_points = target_tensor(targets, "n_points").to(at::kLong);

  kd::check_unpack(t.labels.dim(), 2);  // b, g = labels.shape
  const kd::denoising::Settings s = settings_of(self);
  if (points.dim() != 4) {
    kd::raise_value_error("targets['points'] must have 4 dimensions (B, G, P, 2), got " +
                          std::to_string(points.dim()));
  }
  const int64_t p_t = points.size(2);
  // A target without any vertex slot has no last slot to repeat.
  if (p_t > s.p_max || (p_t == 0 && s.p_max > 0)) {
    kd::raise_value_error("targets carry " + std::to_string(p_t) + " vertex slots but the model has p_max=" +
                          std::to_string(s.p_max));
  }
  // p_t is at most p_max by now, so the padded tensor has exactly p_max slots, the width that
  // generate expands its gather index to.
  t.points = kd::denoising::pad_vertex_slots(points, s.p_max);

  // generate requires max_gt >= 1. Leaving here also means that a batch without instances draws no
  // random numbers.
  const int64_t max_gt = kd::denoising::max_real_instances(t.inst_mask);
  if (max_gt == 0) return py::none();

  // The embedding weights are passed as the live parameters, so gradients of the content reach
  // label_embed and dn_indicator.
  kd::denoising::Pack pack = kd::denoising::generate(s, t, max_gt, kd::parameter(kd::submodule(self, "label_embed"), "weight"),
                                       kd::parameter(kd::submodule(self, "dn_indicator"), "weight"), pt_content,
                                       pt_pos);
  // dn_per_group and num_instances count instance copies, not point queries: 8 ground-truth slots
  // in 5 groups give 16 and 80. The mask builder needs the per-group figure multiplied by p_max.
  py::dict meta;
  meta["num_groups"] = py::int_(pack.groups);
  meta["dn_per_group"] = py::int_(pack.dn_per_group);
  meta["num_instances"] = py::int_(pack.num_instances);
  meta["gt_index"] = pack.gt_index;
  meta["is_negative"] = pack.is_negative;
  meta["reversed"] = pack.reversed;
  meta["noised_labels"] = pack.noised_labels;
  return py::make_tuple(pack.content, pack.pos_static, pack.ref, meta);
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() = "Contrastive denoising queries DNQueryGenerator and their attention mask build_dn_attn_mask.";
  // Loaded before the class is made, since its constructor runs the nn.Module initialiser and
  // looks up torch.nn.Embedding.
  kd::import_modules({"torch", "torch.nn"});

  py::object cls = kd::make_module_class(
      m, "DNQueryGenerator",
      "Contrastive denoising queries: num_groups pairs of noised copies (a positive\n"
      "that must reconstruct its ground truth, a negative that must be classified as\n"
      "no object) of every ground-truth line, with label noise and random vertex-order\n"
      "reversal, in the point-query layout.");

  kd::def_method(
      cls, "__init__",
      [](py::object self, py::object num_classes, py::object p_max, py::object d_model, py::object label_noise,
         py::object point_noise, py::object neg_scale, py::object max_instances, py::object max_groups) {
        // Must come first: nn.Module refuses submodule assignments until its own initialiser has
        // set up the registries.
        kd::nn_module_type().attr("__init__")(self);
        // Kept as a Python integer, so k + 1 below cannot overflow; settings_of narrows to 64 bits
        // when the values are used.
        py::object k = kd::to_int(num_classes);
        self.attr("num_classes") = k;
        self.attr("p_max") = kd::to_int(p_max);
        py::object d = kd::to_int(d_model);
        self.attr("d_model") = d;
        self.attr("label_noise") = py::float_(kd::to_float(label_noise));
        self.attr("point_noise") = py::float_(kd::to_float(point_noise));
        self.attr("neg_scale") = py::float_(kd::to_float(neg_scale));
        self.attr("max_instances") = kd::to_int(max_instances);
        self.attr("max_groups") = kd::to_int(max_groups);
        py::object embedding = kd::import_attr("torch.nn", "Embedding");
        // Rows 0 to K - 1 serve labels 1 to K, and the extra row K serves label 0, which generate
        // gives to padding slots.
        self.attr("label_embed") = embedding(k + py::int_(1), d);
        // A single row, added to the content of each denoising point query, positive and negative
        // alike.
        self.attr("dn_indicator") = embedding(1, d);
      },
      py::arg("num_classes"), py::arg("p_max"), py::arg("d_model"), py::arg("label_noise") = 0.2,
      py::arg("point_noise") = 0.03, py::arg("neg_scale") = 2.0, py::arg("max_instances") = 40,
      py::arg("max_groups") = 5);

  // Accepts a max_gt of 0 as well, which counts as 1: the default settings then give 40 / 1 = 40,
  // capped to 5 groups.
  kd::def_method(
      cls, "num_groups_for",
      [](py::object self, py::object max_gt) { return kd::denoising::num_groups_for(settings_of(self), kd::to_int64(max_gt)); },
      py::arg("max_gt"));

  kd::def_method(
      cls, "forward",
      [](py::object self, py::object targets, py::object batch_size, const at::Tensor& pt_content,
         const at::Tensor& pt_pos) {
        (void)batch_size;  // B comes from the labels
        return forward(self, targets, pt_content, pt_pos);
      },
      py::arg("targets"), py::arg("batch_size"), py::arg("pt_content"), py::arg("pt_pos"));

  // dn_per_group is a width in point queries here. n_dn must equal groups * dn_per_group because
  // attn_mask builds its denoising part from the two factors and never sees n_dn itself.
  m.def(
      "build_dn_attn_mask",
      [](py::object n_match, py::object n_dn, py::object groups, py::object dn_per_group, py::object device) {
        // The product in the interpreter's own integers: a product beyond
        // 64 bits must not wrap round to n_dn and pass.
        py::object g_obj = kd::to_int(groups), per_obj = kd::to_int(dn_per_group), nd_obj = kd::to_int(n_dn);
        py::object product = kd::steal(PyNumber_Multiply(g_obj.ptr(), per_obj.ptr()));
        if (!kd::rich_compare(product, nd_obj, Py_EQ)) {
          kd::raise_value_error("groups * dn_per_group = " + kd::utf8(kd::to_str(product)) +
                                " != n_dn = " + kd::utf8(kd::to_str(nd_obj)));
        }
        // Narrowing comes after the comparison, so the check above has seen the full values.
        const int64_t nm = kd::to_int64(n_match), nd = kd::to_int64(nd_obj), g = kd::to_int64(g_obj),
                      per = kd::to_int64(per_obj);
        // L x L booleans: L and L * L must be sizes at all.
        const int64_t L = kd::checked_sum({nm, nd}, "n_match + n_dn");
        // One byte per entry makes the mask grow with the square of L: 10,000 queries already take
        // 100 million entries.
        kd::checked_product({L, L}, "the mask of (n_match + n_dn) ** 2 entries");
        // Going through torch.device lets the caller pass either a string such as the default or a
        // device object.
        at::Device dev = py::cast<at::Device>(kd::import_attr("torch", "device")(device));
        return kd::denoising::attn_mask(nm, g, per, dev);
      },
      py::arg("n_match"), py::arg("n_dn"), py::arg("groups"), py::arg("dn_per_group"), py::arg("device") = "cpu",
      "Self-attention mask for [matching queries | denoising groups]: true where the\n"
      "query may not attend to the key, that is across groups.");
}
