// kelvor_dravik.models.queries: the learned point queries of the polyline
// detector, one per vertex slot of every instance slot, each the sum of an
// instance term and a vertex term.
#include "kd/torch_pch.h"

#include "kd/autocast.h"
#include "kd/checked.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyobj.h"
#include "kd/pyclass.h"
#include "kd/torch_util.h"
#include "query_math.h"

namespace py = pybind11;

namespace {

at::Tensor weight_of(py::handle self, const char* sub) { return kd::parameter(kd::submodule(self, sub), "weight"); }

int64_t int_attr(py::handle self, const char* name) { return kd::to_int64(self.attr(name)); }

// The target size comes from the module's attributes, not from the tensors, so tables that
// disagree with num_instances, p_max or d_model make the reshape fail. With 50 instances and 20
// vertices the result has 1000 rows.
at::Tensor combine(py::handle self, const at::Tensor& inst, const at::Tensor& pt) {
  const int64_t nq = kd::checked_product({int_attr(self, "num_instances"), int_attr(self, "p_max")}, "num_instances * p_max");
  return kd::queries::combine(inst, pt, nq, int_attr(self, "d_model"));
}

// Built anew from both embedding tables at each call, so a weight update shows at once and
// gradients reach the instance and the vertex table alike.
at::Tensor pos_static(py::handle self) { return combine(self, weight_of(self, "inst_pos"), weight_of(self, "pt_pos")); }
at::Tensor content_static(py::handle self) {
  return combine(self, weight_of(self, "inst_content"), weight_of(self, "pt_content"));
}

// The anchors depend on the positional query alone, not on the content query. Both branches apply
// the same steps: linear map in 32-bit float, then sigmoid, which keeps the two coordinates
// between 0 and 1.
at::Tensor initial_reference(py::handle self) {
  py::object lin = kd::submodule(self, "ref_init");
  if (kd::plain_layer(lin, "Linear"))
    return kd::queries::initial_reference(pos_static(self), kd::parameter(lin, "weight"), kd::parameter(lin, "bias"));
  // Hooks or a reparametrised weight: run the layer itself, still in full
  // precision.
  at::Tensor q = pos_static(self);
  // Has to be in place before the layer is called. The second cast covers a layer or hook that
  // returns another type, so that sigmoid still runs in 32-bit float.
  kd::AutocastOff off(q.device().type());
  return at::sigmoid(kd::call_tensor(lin, q.to(at::kFloat)).to(at::kFloat));
}

// A batch size as the tensor library's expand takes it: any integer-like
// object, nothing else.
int64_t batch_arg(py::handle v) {
  // Python's bool is a subclass of int and would pass the index test, so True is refused by name.
  // A float such as 2.0 fails the second test.
  if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr())) {
    kd::raise_type_error("batch_size must be an integer, not " +
                         std::string(Py_TYPE(v.ptr())->tp_name));
  }
  return kd::index_value(v);
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() = "Learned point queries of the polyline detector: HierarchicalQueryEmbed.";
  kd::import_modules({"torch", "torch.nn"});

  py::object cls = kd::make_module_class(
      m, "HierarchicalQueryEmbed",
      "Point queries of num_instances x p_max vertex slots: each content and static\n"
      "positional query is an instance term plus a vertex term; query i * p_max + j\n"
      "is vertex slot j of instance slot i.  Each query also has a learned initial\n"
      "anchor in the unit square.");

  kd::def_method(
      cls, "__init__",
      [](py::object self, py::object num_instances, py::object p_max, py::object d_model) {
        kd::nn_module_type().attr("__init__")(self);
        py::object n = kd::to_int(num_instances);
        py::object p = kd::to_int(p_max);
        py::object d = kd::to_int(d_model);
        self.attr("num_instances") = n;
        self.attr("p_max") = p;
        self.attr("d_model") = d;
        py::object embedding = kd::import_attr("torch.nn", "Embedding");
        // Separate instance and vertex tables keep the parameter count low: 50 instances and 20
        // vertices take 70 rows per kind of query, not 1000. The attribute names are the ones
        // weight_of looks up.
        self.attr("inst_pos") = embedding(n, d);
        self.attr("inst_content") = embedding(n, d);
        self.attr("pt_pos") = embedding(p, d);
        self.attr("pt_content") = embedding(p, d);
        py::object lin = kd::import_attr("torch.nn", "Linear")(d, 2);
        self.attr("ref_init") = lin;
        // With a zero bias the initial logits are centred on 0, which places the anchors around
        // 0.5 until training moves them.
        kd::import_attr("torch.nn.init", "xavier_uniform_")(lin.attr("weight"));
        kd::import_attr("torch.nn.init", "zeros_")(lin.attr("bias"));
      },
      py::arg("num_instances"), py::arg("p_max"), py::arg("d_model"));

  // Multiplies the Python attributes themselves, whereas combine computes its row count in 64-bit
  // integers.
  kd::def_property_readonly(
      cls, "num_queries",
      [](py::object self) { return self.attr("num_instances") * self.attr("p_max"); },
      "num_instances * p_max point queries.");

  kd::def_method(
      cls, "_combine",
      [](py::object self, const at::Tensor& inst, const at::Tensor& pt) { return combine(self, inst, pt); },
      py::arg("inst"), py::arg("pt"));

  kd::def_property_readonly(
      cls, "query_pos_static", [](py::object self) { return pos_static(self); },
      "(num_queries, d_model) static positional queries.");
  kd::def_property_readonly(
      cls, "query_content_static", [](py::object self) { return content_static(self); },
      "(num_queries, d_model) content queries.");

  kd::def_method(cls, "initial_reference", [](py::object self) { return initial_reference(self); });

  kd::def_method(
      cls, "forward",
      [](py::object self, py::object batch_size) {
        // Checked first, so a wrong argument fails before the query tables are built.
        const int64_t b = batch_arg(batch_size);
        // The batch entries share one block of memory, so a caller that wants to write into a
        // result in place must clone it first.
        at::Tensor content = kd::queries::expand_batch(content_static(self), b);
        at::Tensor pos = kd::queries::expand_batch(pos_static(self), b);
        at::Tensor ref = kd::queries::expand_batch(initial_reference(self), b);
        // Callers unpack by position: content (B, Q, D), positional (B, Q, D), then anchors (B, Q,
        // 2).
        return py::make_tuple(content, pos, ref);
      },
      py::arg("batch_size"));
}
