// kelvor_dravik.models.heads: the prediction heads on the decoder's hidden
// states (class logits per instance, point deltas per query) and the
// auxiliary line heatmap head on the stride-4 feature map.
#include "kd/torch_pch.h"

#include <cmath>

#include "head_math.h"
#include "kd/autocast.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyglue.h"
#include "kd/pyobj.h"
#include "kd/pyclass.h"
#include "kd/torch_util.h"

namespace py = pybind11;

namespace {

const char* const kModuleDoc = "Prediction heads: per-instance class logits, per-point deltas, auxiliary line heatmap.";

// `[hidden_dim] * (num_layers - 1)` takes only integer-like layer counts.
int64_t layer_count(py::handle v) {
  // A float such as 3.0 has no __index__, so it is refused here with the message Python gives for
  // multiplying a list by it.
  if (!PyIndex_Check(v.ptr())) {
    kd::raise_type_error("can't multiply sequence by non-int of type '" + std::string(Py_TYPE(v.ptr())->tp_name) +
                         "'");
  }
  return kd::index_value(v);
}

// `a, b, c = t.shape` for a tensor that must have `want` dimensions.
void unpack_dims(const at::Tensor& t, int64_t want) { kd::check_unpack(t.dim(), want); }

// Reads the settings from the layer at each call, so a replaced weight or a changed eps takes
// effect at the next forward pass.
kd::heads::GroupNormParams group_norm_params(py::handle gn) {
  return {kd::to_int64(gn.attr("num_groups")), kd::parameter(gn, "weight"), kd::parameter(gn, "bias"),
          kd::to_float(gn.attr("eps"))};
}

// Layers of an MLP in order, ReLU (not in place) after all but the last.
at::Tensor mlp_forward(py::handle self, at::Tensor x) {
  // The layers collected once: "all but the last" counts what is iterated.
  py::list layers = kd::steal(PySequence_List(kd::submodule(self, "layers").ptr()));
  const size_t n = layers.size();
  for (size_t i = 0; i < n; ++i) {
    x = kd::linear_call(layers[i], x);
    // With three layers, ReLU follows the first two and the last output can be negative. A single
    // layer gets no ReLU, and an empty list returns x unchanged.
    if (i + 1 < n) x = at::relu(x);
  }
  return x;
}

// True when the heatmap head's layers are the ones it builds, without hooks
// or reparametrised weights, so that their arithmetic may run directly.
bool plain_heatmap_layers(py::handle net, py::handle out) {
  // One unusual layer sends the whole head through heatmap_by_modules. The type list has to match
  // the order in which LineHeatmapHead builds net, because the direct path picks parameters by
  // position.
  return kd::plain_layer(out, "Conv2d") &&
         kd::plain_sequential(net, {"Conv2d", "GroupNorm", "ReLU", "Conv2d", "GroupNorm", "ReLU"});
}

// The same forward pass through the layers' own call operators.
at::Tensor heatmap_by_modules(py::handle net, py::handle out, const at::Tensor& p2) {
  // The cast gives this path the same 32-bit result type as heatmap_forward, so callers see no
  // difference between the two.
  return kd::call_tensor(out, kd::call_sequential(net, p2)).to(at::kFloat);
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() = kModuleDoc;
  kd::import_modules({"torch", "torch.nn", "torch.nn.functional"});

  // Initial class-logit bias: sigmoid(PRIOR_BIAS) = 0.01.
  m.attr("PRIOR_BIAS") = py::float_(-std::log(99.0));

  // ------------------------------------------------------------------ MLP
  py::object mlp = kd::make_module_class(
      m, "MLP", "Fully connected layers in_dim -> hidden_dim ... -> out_dim with ReLU between them.");
  kd::def_method(
      mlp, "__init__",
      [](py::object self, py::object in_dim, py::object hidden_dim, py::object out_dim, py::object num_layers) {
        // num_layers counts linear layers, and hidden is the number of hidden widths between input
        // and output: 3 layers give 2. It is read first, so a bad count fails before the module is
        // set up.
        const int64_t hidden = layer_count(num_layers) - 1;
        kd::nn_module_type().attr("__init__")(self);
        py::object linear = kd::import_attr("torch.nn", "Linear");
        py::list layers;
        // A count of zero or less acts like an empty list of hidden widths: num_layers = 0 gives
        // hidden = -1, clamped to 0, and one layer is still built. With 3, the layers are in_dim
        // to hidden_dim, hidden_dim to hidden_dim, and hidden_dim to out_dim.
        for (int64_t i = 0; i < std::max<int64_t>(hidden, 0) + 1; ++i) {
          py::object n = i == 0 ? in_dim : hidden_dim;
          // When there is one layer, i = 0 is both first and last, so it maps in_dim straight to
          // out_dim.
          py::object k = i == std::max<int64_t>(hidden, 0) ? out_dim : hidden_dim;
          layers.append(linear(n, k));
        }
        // ModuleList registers each layer as a submodule, which puts the weights into parameters()
        // and the state dict; a plain Python list would not.
        self.attr("layers") = kd::import_attr("torch.nn", "ModuleList")(layers);
      },
      py::arg("in_dim"), py::arg("hidden_dim"), py::arg("out_dim"), py::arg("num_layers") = 3);
  kd::def_method(
      mlp, "forward",
      [](py::object self, const at::Tensor& x) { return mlp_forward(self, x); },
      py::arg("x"));

  // ------------------------------------------------------------ ClassHead
  py::object class_head = kd::make_module_class(
      m, "ClassHead",
      "One classification per instance slot: the mean of its p_max point features,\n"
      "projected to num_classes logits (logit k for category id k + 1).");
  kd::def_method(
      class_head, "__init__",
      [](py::object self, py::object d_model, py::object num_classes, py::object p_max) {
        // nn.Module's own initialiser has to run before a submodule is assigned, since the
        // assignment of proj below raises without it.
        kd::nn_module_type().attr("__init__")(self);
        self.attr("p_max") = kd::to_int(p_max);
        py::object k = kd::to_int(num_classes);
        self.attr("num_classes") = k;
        py::object proj = kd::import_attr("torch.nn", "Linear")(d_model, k);
        self.attr("proj") = proj;
        kd::import_attr("torch.nn.init", "xavier_uniform_")(proj.attr("weight"));
        // Looked up on the module when a head is built, so a changed PRIOR_BIAS applies to heads
        // built later. The bias of about -4.595 puts the initial class probabilities near 0.01
        // while the projected features are small.
        py::object prior = py::module_::import("kelvor_dravik.models.heads").attr("PRIOR_BIAS");
        kd::import_attr("torch.nn.init", "constant_")(proj.attr("bias"), prior);
      },
      py::arg("d_model"), py::arg("num_classes"), py::arg("p_max"));
  kd::def_method(
      class_head, "forward",
      [](py::object self, const at::Tensor& hs) {
        unpack_dims(hs, 3);
        const int64_t p_max = kd::to_int64(self.attr("p_max"));
        const int64_t n = hs.size(1);
        // Integer modulo by zero is undefined in C++, so the case has to be caught before the
        // remainder is taken; Python callers get the usual exception type.
        if (p_max == 0) kd::raise(PyExc_ZeroDivisionError, "integer modulo by zero");
        // 45 queries with p_max = 20 leave a remainder of 5 and are refused here, because
        // pool_instances could not view them as whole slots.
        if (n % p_max != 0) {
          kd::raise_value_error(std::to_string(n) + " point queries is not a multiple of p_max=" +
                                std::to_string(p_max));
        }
        // Pool first, then project once per instance slot; only the result
        // leaves the active precision.
        at::Tensor pooled = kd::heads::pool_instances(hs, p_max);
        return kd::linear_call(kd::submodule(self, "proj"), pooled).to(at::kFloat);
      },
      py::arg("hs"));

  // ------------------------------------------------------------ PointHead
  py::object point_head = kd::make_module_class(
      m, "PointHead",
      "Per point query, a 2-D delta on the logit of its reference point, computed in\n"
      "32-bit float with mixed precision off; zero for every input when freshly built.");
  py::handle mlp_cls = mlp;  // kept alive by the module
  kd::def_method(
      point_head, "__init__",
      [mlp_cls](py::object self, py::object d_model, py::object hidden_dim, py::object num_layers) {
        kd::nn_module_type().attr("__init__")(self);
        // The default None, like other false values, makes the hidden layers as wide as d_model.
        py::object hidden = kd::truth(hidden_dim) ? hidden_dim : d_model;
        py::object body = mlp_cls(d_model, hidden, 2, num_layers);
        self.attr("mlp") = body;
        py::object last = body.attr("layers")[py::int_(-1)];
        // With weight and bias both zero, the last layer outputs zero whatever the earlier layers
        // produce. The zero weight also passes no gradient back, so the first training step can
        // change this last layer but not the ones before it.
        kd::import_attr("torch.nn.init", "zeros_")(last.attr("weight"));
        kd::import_attr("torch.nn.init", "zeros_")(last.attr("bias"));
      },
      py::arg("d_model") = 256, py::arg("hidden_dim") = py::none(), py::arg("num_layers") = 3);
  kd::def_method(
      point_head, "forward",
      [](py::object self, const at::Tensor& hs) {
        // The guard lives until the lambda returns and so covers the whole MLP call. Casting hs
        // alone would not do, since autocast would pick the lower precision again for the linear
        // layers.
        kd::AutocastOff off(hs.device().type());
        return kd::call_tensor(kd::submodule(self, "mlp"), hs.to(at::kFloat));
      },
      py::arg("hs"));

  // ------------------------------------------------------ LineHeatmapHead
  py::object heatmap = kd::make_module_class(
      m, "LineHeatmapHead",
      "Auxiliary dense head on the stride-4 map: two 3x3 conv / group norm / ReLU\n"
      "blocks and a 1x1 convolution to one logit map per category.");
  kd::def_method(
      heatmap, "__init__",
      [](py::object self, py::object in_ch, py::object mid, py::object num_classes, py::object prior_bias) {
        kd::nn_module_type().attr("__init__")(self);
        // GroupNorm requires the channel count to be divisible by the group count; the default mid
        // = 128 gives 32 groups.
        const int64_t groups = kd::heads::heatmap_groups(kd::to_int64(mid));
        py::object conv2d = kd::import_attr("torch.nn", "Conv2d");
        py::object group_norm = kd::import_attr("torch.nn", "GroupNorm");
        py::object relu = kd::import_attr("torch.nn", "ReLU");
        using namespace pybind11::literals;
        // The order of these layers is a contract: plain_heatmap_layers compares the types and
        // forward takes weights from positions 0, 1, 3 and 4. The convolutions need no bias
        // because the group norm after each one subtracts the mean and adds its own bias.
        py::object net = kd::import_attr("torch.nn", "Sequential")(
            conv2d(in_ch, mid, 3, "stride"_a = 1, "padding"_a = 1, "bias"_a = false), group_norm(groups, mid),
            relu("inplace"_a = true), conv2d(mid, mid, 3, "stride"_a = 1, "padding"_a = 1, "bias"_a = false),
            group_norm(groups, mid), relu("inplace"_a = true));
        self.attr("net") = net;
        py::object out = conv2d(mid, num_classes, 1);
        self.attr("out") = out;
        py::object kaiming = kd::import_attr("torch.nn.init", "kaiming_normal_");
        // modules() also yields the Sequential itself and the layers without convolution weights,
        // hence the type test. The output convolution is not part of net and is initialised
        // separately below.
        for (py::handle sub : net.attr("modules")()) {
          if (py::isinstance(sub, conv2d)) kaiming(sub.attr("weight"), "mode"_a = "fan_out", "nonlinearity"_a = "relu");
        }
        // Small weights keep the first logits close to prior_bias; the default -2.19 corresponds
        // to a probability of about 0.10.
        kd::import_attr("torch.nn.init", "normal_")(out.attr("weight"), "mean"_a = 0.0, "std"_a = 0.01);
        kd::import_attr("torch.nn.init", "constant_")(out.attr("bias"), prior_bias);
      },
      py::arg("in_ch") = 256, py::arg("mid") = 128, py::arg("num_classes") = 1, py::arg("prior_bias") = -2.19);
  kd::def_method(
      heatmap, "forward",
      [](py::object self, const at::Tensor& p2) {
        py::object net = kd::submodule(self, "net");
        py::object out = kd::submodule(self, "out");
        if (!plain_heatmap_layers(net, out)) return heatmap_by_modules(net, out, p2);
        // Sequential names its children by position as strings. Positions 2 and 5 are the ReLUs,
        // which have no parameters to pass on.
        return kd::heads::heatmap_forward(p2, kd::parameter(kd::submodule(net, "0"), "weight"),
                                          group_norm_params(kd::submodule(net, "1")),
                                          kd::parameter(kd::submodule(net, "3"), "weight"),
                                          group_norm_params(kd::submodule(net, "4")),
                                          kd::parameter(out, "weight"), kd::parameter(out, "bias"));
      },
      py::arg("p2"));
}
