// Python binding of kelvor_dravik.models.attention: the deformable, self- and
// cross-attention layers as torch.nn.Module subclasses.  The math lives in
// kernels.cpp; this file only unpacks modules and arguments.
#include <torch/extension.h>

#include <string>

#include "kd/checked.h"
#include "kd/pyobj.h"
#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyclass.h"
#include "kd/torch_util.h"
#include "kernels.h"

namespace py = pybind11;
using at::Tensor;
using c10::optional;

namespace {

// Installed as the Python module's docstring by the module body at the end. The blocked-mask rule
// stated here is what keep_mask implements, so a change to one needs the same change to the other.
const char* const kModuleDoc =
    "Attention layers of the point-query decoder.\n\n"
    "MSDeformAttnGrid is multi-scale deformable attention built on grid_sample\n"
    "(so it runs and exports everywhere; float32 CPU calls outside tracing take\n"
    "the same samples in one fused pass); SelfAttn and\n"
    "DenseCrossAttn are multi-head scaled-dot-product attention.  Boolean masks\n"
    "handed to these layers are blocked masks (True = may not attend); the layers\n"
    "invert them into keep masks before the attention kernel.";

// The attribute is read from the Python object on each call, so a changed n_heads is seen by the
// next forward while the projections keep the widths they were built with.
int64_t attr_int(py::handle self, const char* name) { return kd::to_int64(self.attr(name)); }

// Has to run before anything is assigned on self: torch.nn.Module refuses to register submodules
// until its own __init__ has set up its tables.
void module_init(py::handle self) { kd::nn_module_type().attr("__init__")(self); }

// `d_model % n_heads != 0` with the interpreter's own arithmetic (so a zero
// head count raises its ZeroDivisionError here).
void check_divisible(py::handle d_model, py::handle n_heads) {
  // PyNumber_Remainder returns a new reference, which the steal takes over, or null with the
  // Python error already set. With d_model 256 and 8 heads the remainder is 0; with 250 it is 2
  // and the ValueError below is raised.
  py::object rem = py::reinterpret_steal<py::object>(PyNumber_Remainder(d_model.ptr(), n_heads.ptr()));
  if (!rem) kd::raise_pending();
  if (rem.not_equal(py::int_(0))) kd::raise_value_error("d_model must be divisible by n_heads");
}

// Python's own floor division, with the same null handling as the remainder above; 256 // 8 gives
// a head_dim of 32. Both constructors call check_divisible first, so a zero head count has already
// raised there.
py::object floor_div(py::handle a, py::handle b) {
  py::object r = py::reinterpret_steal<py::object>(PyNumber_FloorDivide(a.ptr(), b.ptr()));
  if (!r) kd::raise_pending();
  return r;
}

// Linear is built with its default bias, and the reset code relies on that when it fills or zeroes
// each layer's bias.
py::object make_linear(int64_t in, int64_t out) {
  return kd::import_attr("torch.nn", "Linear")(in, out);
}

// None and undefined tensors pass. The dtype matters because keep_mask applies logical_not, which
// also accepts floats: an additive bias of -0.5 would silently become a full block.
void require_bool(const optional<Tensor>& t, const char* name) {
  if (t && t->defined() && t->scalar_type() != at::kBool)
    kd::raise_type_error(std::string(name) + " must be a boolean tensor, got " +
                         kd::repr_text(py::cast(*t).attr("dtype")));
}

Tensor param(py::handle self, const char* sub, const char* name) {
  return kd::parameter(kd::submodule(self, sub), name);
}

// ------------------------------------------------------------ deformable

void msd_reset_parameters(py::object self) {
  // All writes are in place. The head, level and point counts must still match those used at
  // construction, because reset_deform copies H·L·P·2 values into the offset bias, 8·3·4·2 = 192
  // with the defaults.
  kd::attention::reset_deform(param(self, "sampling_offsets", "weight"), param(self, "sampling_offsets", "bias"),
                              param(self, "attention_weights", "weight"), param(self, "attention_weights", "bias"),
                              param(self, "value_proj", "weight"), param(self, "value_proj", "bias"),
                              param(self, "output_proj", "weight"), param(self, "output_proj", "bias"),
                              attr_int(self, "n_heads"), attr_int(self, "n_levels"), attr_int(self, "n_points"));
}

void msd_init(py::object self, py::object d_model, py::object n_heads, py::object n_levels, py::object n_points) {
  module_init(self);
  // Tests the arguments as the caller passed them, before any conversion to int.
  check_divisible(d_model, n_heads);
  py::object D = kd::to_int(d_model), H = kd::to_int(n_heads);
  py::object L = kd::to_int(n_levels), P = kd::to_int(n_points);
  self.attr("d_model") = D;
  self.attr("n_heads") = H;
  self.attr("n_levels") = L;
  self.attr("n_points") = P;
  self.attr("head_dim") = floor_div(D, H);
  const int64_t d = kd::to_int64(D), h = kd::to_int64(H), l = kd::to_int64(L), p = kd::to_int64(P);
  // The factor 2 is inside the checked product so that the check covers the wider offset
  // projection too; dividing by 2 afterwards is exact. With 8 heads, 3 levels and 4 points the
  // product is 192, so hlp is 96: 192 offset outputs and 96 weight logits.
  const int64_t hlp = kd::checked_product({h, l, p, 2}, "n_heads * n_levels * n_points") / 2;
  self.attr("sampling_offsets") = make_linear(d, hlp * 2);
  self.attr("attention_weights") = make_linear(d, hlp);
  self.attr("value_proj") = make_linear(d, d);
  self.attr("output_proj") = make_linear(d, d);
  // Called through the attribute, so a subclass's override takes effect. It must come last because
  // it reads the counts and all four projections set above.
  self.attr("reset_parameters")();
}

// The (h, w) of every level, collected once; the level count is the number
// of entries collected (a separate len() may disagree with iteration).
kd::attention::LevelShapes level_shapes(py::handle spatial_shapes) {
  kd::attention::LevelShapes shapes;
  // Copying into a list accepts any iterable, including a generator, which can be walked only
  // once.
  py::object entries = kd::steal(PySequence_List(spatial_shapes.ptr()));
  for (py::handle entry : entries) {
    py::object pair = kd::steal(PySequence_List(entry.ptr()));
    if (PyList_GET_SIZE(pair.ptr()) != 2)
      kd::raise_value_error("spatial_shapes entries must be (h, w) pairs, got " + kd::repr_text(entry));
    std::array<int64_t, 2> hw{};
    for (size_t k = 0; k < 2; ++k) hw[k] = kd::to_int64(py::reinterpret_borrow<py::list>(pair)[k]);
    // The signs are tested before the product, since (-2, -3) would multiply to a plausible 6.
    // Zero is allowed and describes a level without memory rows.
    if (hw[0] < 0 || hw[1] < 0)
      kd::raise_value_error("spatial_shapes entries must not be negative, got " + kd::repr_text(entry));
    // The product is discarded; the call is made for its check, because the sampling code later
    // multiplies h by w for each level.
    kd::checked_product({hw[0], hw[1]}, "spatial_shapes entry " + kd::repr_text(entry));
    // Order matters: each level's memory rows start where the previous level's end. Shapes (64,
    // 64), (32, 32), (16, 16) start at 0, 4096 and 5120 and need 5376 rows in total.
    shapes.push_back(hw);
  }
  return shapes;
}

Tensor msd_forward(py::object self, const Tensor& query, const Tensor& reference_points, const Tensor& value,
                   py::object spatial_shapes, const Tensor& level_wh, optional<Tensor> key_padding_mask) {
  kd::attention::DeformDims d{};
  d.B = query.size(0);
  d.Nq = query.size(1);
  d.H = attr_int(self, "n_heads");
  d.L = attr_int(self, "n_levels");
  d.P = attr_int(self, "n_points");
  d.head_dim = attr_int(self, "head_dim");
  kd::attention::LevelShapes shapes = level_shapes(spatial_shapes);
  // Compared before any projection runs, because the sampling code indexes the shapes up to
  // n_levels and views the projections with that count.
  const int64_t given = static_cast<int64_t>(shapes.size());
  if (given != d.L)
    kd::raise_value_error("expected " + std::to_string(d.L) + " levels, got " + std::to_string(given));

  // The projections run in the caller's autocast mode; only deform_sample switches it off, for its
  // own scope.
  Tensor v = kd::linear_call(kd::submodule(self, "value_proj"), value);
  Tensor off = kd::linear_call(kd::submodule(self, "sampling_offsets"), query);
  Tensor wts = kd::linear_call(kd::submodule(self, "attention_weights"), query);
  Tensor out = kd::attention::deform_sample(v, off, wts, reference_points, level_wh, shapes, key_padding_mask, d,
                                            query.device().type());
  // The samples come back as float32, so a half-precision query gets its own dtype again before
  // output_proj.
  if (query.scalar_type() != at::kFloat) out = out.to(query.scalar_type());
  return kd::linear_call(kd::submodule(self, "output_proj"), out);
}

// ------------------------------------------------------------ dense

void dense_init(py::object self, py::object d_model, py::object n_heads, py::object dropout) {
  module_init(self);
  check_divisible(d_model, n_heads);
  py::object D = kd::to_int(d_model), H = kd::to_int(n_heads);
  self.attr("d_model") = D;
  self.attr("n_heads") = H;
  self.attr("head_dim") = floor_div(D, H);
  self.attr("dropout") = py::float_(kd::to_float(dropout));
  const int64_t d = kd::to_int64(D);
  // This order fixes both the registration order of the submodules and the order of the random
  // draws below.
  static const char* const names[4] = {"q_proj", "k_proj", "v_proj", "out_proj"};
  for (const char* n : names) self.attr(n) = make_linear(d, d);
  // Kept apart from the construction loop: Linear's constructor draws from the global generator as
  // well, so merging the loops would change the weights a given seed produces.
  for (const char* n : names) {
    py::object lin = kd::submodule(self, n);
    kd::attention::xavier_zero(kd::parameter(lin, "weight"), kd::parameter(lin, "bias"));
  }
}

// Gives Python a (B, H, N, head_dim) view sharing t's memory. The forward path splits heads inside
// dense_attend, so overriding _split does not alter it.
Tensor dense_split(py::object self, const Tensor& t) {
  return kd::attention::split_heads(t, attr_int(self, "n_heads"), attr_int(self, "head_dim"));
}

// Both attributes are read at each call, so train() and eval() take effect on the next forward;
// outside training the rate is 0 whatever was stored.
double dropout_now(py::handle self) {
  return kd::truth(self.attr("training")) ? kd::to_float(self.attr("dropout")) : 0.0;
}

// Shared by both dense layers. Positions are already added to q_in and k_in, while v_in carries
// content only; k_in and v_in must have the same length. An empty keep means no position is
// masked.
Tensor attend(py::handle self, const Tensor& q_in, const Tensor& k_in, const Tensor& v_in,
              const optional<Tensor>& keep) {
  Tensor q = kd::linear_call(kd::submodule(self, "q_proj"), q_in);
  Tensor k = kd::linear_call(kd::submodule(self, "k_proj"), k_in);
  Tensor v = kd::linear_call(kd::submodule(self, "v_proj"), v_in);
  Tensor out = kd::attention::dense_attend(q, k, v, keep, attr_int(self, "n_heads"), attr_int(self, "head_dim"),
                                           attr_int(self, "d_model"), dropout_now(self));
  return kd::linear_call(kd::submodule(self, "out_proj"), out);
}

Tensor self_forward(py::object self, const Tensor& x, optional<Tensor> pos, optional<Tensor> attn_mask) {
  require_bool(attn_mask, "attn_mask");
  const bool has_pos = pos && pos->defined();
  // The sum is a new tensor, so x stays free of positions for use as the values.
  Tensor qk = has_pos ? x + *pos : x;
  return attend(self, qk, qk, x, kd::attention::keep_mask(attn_mask, c10::nullopt));
}

Tensor cross_forward(py::object self, const Tensor& query, const Tensor& memory, optional<Tensor> query_pos,
                     optional<Tensor> memory_pos, optional<Tensor> key_padding_mask) {
  require_bool(key_padding_mask, "key_padding_mask");
  Tensor q_in = (query_pos && query_pos->defined()) ? query + *query_pos : query;
  Tensor k_in = (memory_pos && memory_pos->defined()) ? memory + *memory_pos : memory;
  // The (B, S) padding mask becomes a (B, 1, 1, S) keep mask, which broadcasts over heads and
  // queries.
  return attend(self, q_in, k_in, memory, kd::attention::keep_mask(c10::nullopt, key_padding_mask));
}

// The last two arguments are accepted but ignored: without a batched mask the result keeps leading
// dimensions of 1 and relies on broadcasting, and it stays on the masks' device.
py::object sdpa_mask(optional<Tensor> blocked, optional<Tensor> key_padding_mask, py::object /*B*/,
                     py::object /*device*/) {
  require_bool(blocked, "blocked");
  require_bool(key_padding_mask, "key_padding_mask");
  optional<Tensor> keep = kd::attention::keep_mask(blocked, key_padding_mask);
  if (!keep) return py::none();
  return py::cast(*keep);
}

py::object autocast_off(py::object device) {
  // Returns the context manager without entering it; the caller does that with a with statement.
  // The device must have a type attribute, so a plain string such as "cpu" raises AttributeError.
  return kd::import_attr("torch", "autocast")(py::arg("device_type") = device.attr("type"),
                                              py::arg("enabled") = false);
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() = kModuleDoc;

  m.def("_autocast_off", &autocast_off, py::arg("device"),
        "Context that switches mixed precision off for the device type of `device`.");

  py::object msd = kd::make_module_class(
      m, "MSDeformAttnGrid",
      "Multi-scale deformable attention over a flattened feature pyramid, sampled with grid_sample.\n\n"
      "MSDeformAttnGrid(d_model=256, n_heads=8, n_levels=3, n_points=4)");
  kd::def_method(msd, "__init__", &msd_init, py::arg("d_model") = 256, py::arg("n_heads") = 8,
                 py::arg("n_levels") = 3, py::arg("n_points") = 4);
  kd::def_method(msd, "reset_parameters", &msd_reset_parameters);
  kd::def_method(msd, "forward", &msd_forward, py::arg("query"), py::arg("reference_points"), py::arg("value"),
                 py::arg("spatial_shapes"), py::arg("level_wh"), py::arg("key_padding_mask") = py::none());

  m.def("_sdpa_mask", &sdpa_mask, py::arg("blocked"), py::arg("key_padding_mask"), py::arg("B"),
        py::arg("device"),
        "Keep mask (True = may attend) for the attention kernel from a blocked mask and a key padding mask.");

  const char* dense_sig = "(d_model, n_heads, dropout=0.0)";
  py::object self_attn = kd::make_module_class(
      m, "SelfAttn", std::string("Multi-head self-attention among queries; positions go to queries and keys only.\n\n") +
                         "SelfAttn" + dense_sig);
  py::object cross_attn = kd::make_module_class(
      m, "DenseCrossAttn",
      std::string("Dense multi-head cross-attention from queries to every memory position.\n\n") + "DenseCrossAttn" +
          dense_sig);
  // Both classes share one constructor and one _split; they differ only in the forward bound
  // below.
  for (py::handle cls : {self_attn, cross_attn}) {
    kd::def_method(cls, "__init__", &dense_init, py::arg("d_model"), py::arg("n_heads"), py::arg("dropout") = 0.0);
    kd::def_method(cls, "_split", &dense_split, py::arg("t"));
  }
  kd::def_method(self_attn, "forward", &self_forward, py::arg("x"), py::arg("pos") = py::none(),
                 py::arg("attn_mask") = py::none());
  kd::def_method(cross_attn, "forward", &cross_forward, py::arg("query"), py::arg("memory"),
                 py::arg("query_pos") = py::none(), py::arg("memory_pos") = py::none(),
                 py::arg("key_padding_mask") = py::none());
}
