// Whole-image and sliding-window inference: pixels to the model's batch, the
// model call under mixed precision when asked, post-processing, fragments in
// image pixels, stitching and the final clipping.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <torch/extension.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyglue.h"
#include "kd/pyobj.h"
#include "pixels.h"
#include "tilewalk.h"

namespace kd::tilewalk {
using namespace pybind11::literals;

namespace {

py::object np_mod() { return py::module_::import("numpy"); }
py::object torch_mod() { return py::module_::import("torch"); }

// `from kelvor_dravik.infer.postprocess import postprocess`, at every call.
py::object import_postprocess() { return py::module_::import("kelvor_dravik.infer.postprocess").attr("postprocess"); }

// A window that the fused conversion can read: a C-contiguous H x W x 3
// uint8 array (rows may not be padded).
bool rgb8_view(py::handle obj, Rgb8View* out) {
  if (!py::isinstance<py::array>(obj)) return false;
  py::array a = py::reinterpret_borrow<py::array>(obj);
  if (a.ndim() != 3 || a.shape(2) != 3 || !a.dtype().is(py::dtype::of<uint8_t>())) return false;
  if (!(a.flags() & py::array::c_style)) return false;
  out->data = static_cast<const uint8_t*>(a.data());
  out->width = a.shape(1);
  out->height = a.shape(0);
  out->row_stride = a.shape(1) * 3;
  return true;
}

constexpr int64_t kMaxElems = std::numeric_limits<int64_t>::max() / 16;

int64_t checked_batch_elems(int64_t n, int64_t h, int64_t w) {
  if (n < 0 || h < 0 || w < 0) kd::raise_value_error("_to_tensor: negative window size");
  if ((h != 0 && w > kMaxElems / h) || (h * w != 0 && 3 * n > kMaxElems / (h * w)))
    kd::raise_value_error("_to_tensor: batch too large");
  return 3 * n * h * w;
}

// numpy's path: stack, float32, / 255.0, from_numpy, NCHW, contiguous.
py::object to_tensor_numpy(py::list chips, py::object device) {
  py::object np = np_mod();
  py::object stacked = np.attr("stack")(chips).attr("astype")(np.attr("float32"));
  PyObject* q = PyNumber_TrueDivide(stacked.ptr(), py::float_(255.0).ptr());
  if (!q) kd::raise_pending();
  py::object arr = kd::steal(q);
  py::object t = torch_mod().attr("from_numpy")(arr);
  return t.attr("permute")(0, 3, 1, 2).attr("contiguous")().attr("to")(device);
}

// The float batches of one walk in one block of memory: a batch is a fresh
// tensor on the block when nothing else holds the block any more (the model
// kept neither its input nor a view of it), a new block otherwise.  Saves the
// operating system clearing fresh pages for every batch.  The block must also
// still own the memory it was made with: `share_memory_()` (which a
// torch.multiprocessing queue does to every tensor it sends) moves a storage's
// data into shared memory in place, and another process that received the
// batch reads that memory without holding the storage.  And it must be the
// batch's size: a tensor's storage is what torch.save writes and a queue
// sends, so a smaller last batch gets a block of its own.
class BatchBuffer {
 public:
  at::Tensor take(int64_t n, int64_t h, int64_t w) {
    const int64_t elems = checked_batch_elems(n, h, w);
    const size_t bytes = static_cast<size_t>(elems) * sizeof(float);
    if (!reusable(bytes)) {
      block_ = at::empty({elems}, at::kFloat).storage();
      data_ = block_->data_ptr().get();
      deleter_ = block_->data_ptr().get_deleter();
    }
    return at::empty({0}, at::kFloat).set_(*block_, 0, {n, 3, h, w});
  }

 private:
  bool reusable(size_t bytes) const {
    return block_.has_value() && block_->use_count() == 1 && block_->nbytes() == bytes &&
           block_->data_ptr().get() == data_ && block_->data_ptr().get_deleter() == deleter_;
  }
  c10::optional<c10::Storage> block_;
  const void* data_ = nullptr;
  c10::DeleterFnPtr deleter_ = nullptr;
};

py::object finish_batch(at::Tensor t, py::object device) {
  py::object obj = py::reinterpret_steal<py::object>(THPVariable_Wrap(std::move(t)));
  if (!obj) kd::raise_pending();
  return obj.attr("to")(device);
}

py::object to_tensor(py::object chips_in, py::object device, BatchPacer* pacer = nullptr, BatchBuffer* buffer = nullptr) {
  PyObject* l = PySequence_List(chips_in.ptr());
  if (!l) kd::raise_pending();
  py::list chips = py::reinterpret_steal<py::list>(l);
  const size_t n = chips.size();
  std::vector<Rgb8View> views(n);
  bool fused = n > 0;
  for (size_t i = 0; i < n && fused; ++i) fused = rgb8_view(chips[i], &views[i]);
  for (size_t i = 1; i < n && fused; ++i)
    fused = views[i].width == views[0].width && views[i].height == views[0].height;
  if (!fused) return to_tensor_numpy(chips, device);  // numpy's own errors and conversions

  const int64_t h = views[0].height, w = views[0].width;
  checked_batch_elems(static_cast<int64_t>(n), h, w);
  at::Tensor out = buffer ? buffer->take(static_cast<int64_t>(n), h, w) : at::empty({static_cast<int64_t>(n), 3, h, w}, at::kFloat);
  std::vector<int64_t> zeros(n, 0);
  {
    // `chips` holds the arrays; nothing in Python runs meanwhile that could
    // free them.
    py::gil_scoped_release nogil;
    if (pacer)
      pacer->convert(views.data(), zeros.data(), zeros.data(), static_cast<int64_t>(n), w, h, 0, out.data_ptr<float>());
    else
      windows_to_batch(views.data(), zeros.data(), zeros.data(), static_cast<int64_t>(n), w, h, 0,
                       out.data_ptr<float>());
  }
  return finish_batch(std::move(out), device);
}

py::object run_model(py::object model_fn, py::object images, py::object device, py::object amp) {
  py::object dtype_name;
  if (kd::rich_compare(device.attr("type"), py::str("cuda"), Py_EQ)) {
    if (kd::rich_compare(amp, py::str("bf16"), Py_EQ)) dtype_name = py::str("bfloat16");
    else if (kd::rich_compare(amp, py::str("fp16"), Py_EQ)) dtype_name = py::str("float16");
  }
  if (!dtype_name) return model_fn(images);
  py::object torch = torch_mod();
  py::object ctx = torch.attr("autocast")("device_type"_a = "cuda", "dtype"_a = torch.attr(dtype_name));
  ctx.attr("__enter__")();
  py::object result;
  try {
    result = model_fn(images);
  } catch (py::error_already_set& e) {
    py::object suppress = ctx.attr("__exit__")(e.type(), e.value(), e.trace());
    if (kd::truth(suppress)) return py::none();
    throw;
  }
  ctx.attr("__exit__")(py::none(), py::none(), py::none());
  return result;
}

// The evaluation settings, read and converted in the documented order.
struct EvalSettings {
  py::object score_thresh, max_det, nms_chamfer_px;
};

EvalSettings read_eval(py::handle eval_cfg) {
  EvalSettings s;
  s.score_thresh = py::float_(kd::to_float(kd::getitem(eval_cfg, py::str("score_thresh"))));
  s.max_det = kd::to_int(kd::getitem(eval_cfg, py::str("max_det")));
  s.nms_chamfer_px = py::float_(kd::to_float(kd::get_or(eval_cfg, "nms_chamfer_px", py::float_(20.0))));
  return s;
}

bool read_straighten(py::handle eval_cfg) { return kd::truth(kd::get_or(eval_cfg, "straighten_2pt", Py_True)); }

py::object predict_whole(py::object source, py::object model_fn, py::object labelspace, py::object size_hw,
                         py::object eval_cfg, py::object device, py::object amp, py::object pad_value) {
  at::NoGradGuard no_grad;
  py::object postprocess = import_postprocess();
  py::object image = source.attr("full")();
  py::object lb = module_global("Letterbox")(size_hw, pad_value);
  py::object sample = module_global("Sample")("image"_a = image, "lines"_a = py::list());
  py::object boxed = lb(sample, py::none());
  py::list one;
  one.append(boxed.attr("image"));
  py::object batch = to_tensor(one, device);
  py::object out = run_model(model_fn, batch, device, amp);
  py::object width = boxed.attr("width"), height = boxed.attr("height"), m_src = boxed.attr("M_src");
  EvalSettings ev = read_eval(eval_cfg);
  py::bool_ straighten(read_straighten(eval_cfg));
  py::list mats;
  mats.append(m_src);
  py::object res = postprocess(out, labelspace, py::make_tuple(width, height), "to_image_px"_a = mats,
                               "score_thresh"_a = ev.score_thresh, "max_det"_a = ev.max_det,
                               "nms_chamfer_px"_a = ev.nms_chamfer_px, "straighten_2pt"_a = straighten);
  return kd::getitem(res, py::int_(0));
}

// Exact int64 of a Python integer-like value, or false.
bool exact_int64(py::handle v, int64_t* out) {
  if (!PyLong_Check(v.ptr())) return false;
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow || (x == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  *out = x;
  return true;
}

// Reads the batch's windows straight from an ArraySource's image into the
// float batch when that gives exactly what window() + _to_tensor give: the
// source's window is ArraySource.window, which cuts with this module's
// extract_chip (the tiling module's own), the image is C-contiguous RGB8 and
// the pad value is an 8-bit value.
struct DirectReader {
  bool ok = false;
  Rgb8View view{};
  py::object image;  // held while the batch is read
  uint8_t pad = 0;
};

DirectReader direct_reader(py::handle source, py::handle pad_value, int64_t chip) {
  DirectReader r;
  py::object array_source = module_global("ArraySource");
  if (PyObject_IsInstance(source.ptr(), array_source.ptr()) != 1) return r;
  py::object win = py::type::of(source).attr("window");
  if (!win.is(array_source.attr("window"))) return r;
  py::object own = py::module_::import("kelvor_dravik.data.tiling").attr("extract_chip");
  if (!module_global("extract_chip").is(own)) return r;
  // an instance attribute named window would shadow the class's
  py::object d = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(source.ptr(), nullptr));
  if (!d) {
    PyErr_Clear();
    return r;
  }
  if (PyDict_Contains(d.ptr(), py::str("window").ptr()) != 0) return r;
  int64_t pv;
  if (!exact_int64(pad_value, &pv) || pv < 0 || pv > 255) return r;
  if (chip < 0 || chip > (int64_t(1) << 30)) return r;
  r.image = source.attr("image");
  if (!rgb8_view(r.image, &r.view)) return r;
  r.pad = static_cast<uint8_t>(pv);
  r.ok = true;
  return r;
}

py::object points_array(py::handle pts) {
  py::object np = np_mod();
  py::object arr = np.attr("asarray")(pts, "dtype"_a = np.attr("float64"));
  return arr;
}

// The stitched line's points as an n x 2 float64 array clipped to
// [0, width] x [0, height]; empty object when it has fewer than two rows.
py::object clipped(py::handle pts, double width, double height) {
  py::array_t<double> a = py::reinterpret_borrow<py::array>(points_array(pts));
  if (a.ndim() != 2 || a.shape(1) != 2) {
    std::string shape = kd::repr_text(a.attr("shape"));
    kd::raise_value_error("stitched points must be an n x 2 array, got shape " + shape);
  }
  const py::ssize_t n = a.shape(0);
  if (n < 2) return py::object();
  py::array_t<double> out({n, py::ssize_t(2)});
  auto src = a.unchecked<2>();
  auto dst = out.mutable_unchecked<2>();
  for (py::ssize_t i = 0; i < n; ++i) {
    const double x = src(i, 0), y = src(i, 1);
    dst(i, 0) = std::isnan(x) ? x : std::min(std::max(x, 0.0), width);
    dst(i, 1) = std::isnan(y) ? y : std::min(std::max(y, 0.0), height);
  }
  return std::move(out);
}

py::object predict_tiled(py::object source, py::object model_fn, py::object labelspace, py::object chip,
                         py::object overlap, py::object eval_cfg, py::object device, py::object amp,
                         py::object batch_size, py::object stitch_params, py::object pad_value, py::object progress) {
  at::NoGradGuard no_grad;
  // A batch size below 1 would step the batch loop by zero (never ending) or
  // backwards (skipping every chip and reporting an empty image): refused
  // before anything is read.
  // It is a range step: an integer (its __index__), not a float truncated.
  PyObject* bs_idx = PyNumber_Index(batch_size.ptr());
  if (!bs_idx) kd::raise_pending();
  py::object bs_obj = kd::steal(bs_idx);
  int bs_overflow = 0;
  long long bs = PyLong_AsLongLongAndOverflow(bs_obj.ptr(), &bs_overflow);
  if (bs == -1 && PyErr_Occurred()) kd::raise_pending();
  if (bs_overflow > 0) bs = std::numeric_limits<long long>::max();  // one batch, whatever the grid
  if (bs_overflow < 0 || bs < 1)
    kd::raise_value_error("batch_size must be at least 1, got " + kd::repr_text(bs_obj));

  py::object postprocess = import_postprocess();
  py::object sp = kd::truth(stitch_params) ? stitch_params : module_global("StitchParams")();
  py::object width = source.attr("width"), height = source.attr("height");
  py::object grid_obj = module_global("make_grid")(width, height, chip, overlap);
  const Py_ssize_t n_len = PyObject_Length(grid_obj.ptr());
  if (n_len < 0) kd::raise_pending();
  // The grid is taken once, as grid[0:len(grid)]: every batch and every count
  // comes from this copy, whatever the callbacks do to the grid object.
  py::object grid_part = kd::steal(PySequence_GetSlice(grid_obj.ptr(), 0, n_len));
  PyObject* gl = PySequence_List(grid_part.ptr());
  if (!gl) kd::raise_pending();
  py::list grid = py::reinterpret_steal<py::list>(gl);
  grid_part = py::object();
  const Py_ssize_t n = static_cast<Py_ssize_t>(grid.size());

  py::object affine_translate = module_global("affine_translate");
  py::object transform_points = module_global("transform_points");
  py::object cut_flags = module_global("cut_flags");
  py::object fragment_cls = module_global("Fragment");
  py::object np = np_mod();
  py::object f64 = np.attr("float64");
  py::tuple frame = py::make_tuple(chip, chip);
  py::list fragments;

  int64_t chip_px = -1;
  BatchPacer pacer;
  BatchBuffer buffer;
  DirectReader direct;
  if (n > 0 && exact_int64(chip, &chip_px)) direct = direct_reader(source, pad_value, chip_px);

  for (Py_ssize_t s = 0; s < n; s += (bs < n - s ? bs : n - s)) {
    const Py_ssize_t e = s + std::min<Py_ssize_t>(bs, n - s);
    std::vector<std::pair<py::object, py::object>> xy;
    xy.reserve(static_cast<size_t>(e - s));
    for (Py_ssize_t k = s; k < e; ++k) {
      py::object o = grid[static_cast<size_t>(k)];  // held: unpacking may run Python code
      {
        auto v = kd::unpack<2>(o);  // x0, y0 = elem
        xy.emplace_back(v[0], v[1]);
      }
    }

    py::object batch;
    std::vector<int64_t> xs, ys;
    bool direct_ok = direct.ok;
    if (direct_ok) {
      for (auto& p : xy) {
        int64_t x, y;
        if (!exact_int64(p.first, &x) || !exact_int64(p.second, &y) || std::llabs(x) > (int64_t(1) << 40) ||
            std::llabs(y) > (int64_t(1) << 40)) {
          direct_ok = false;
          break;
        }
        xs.push_back(x);
        ys.push_back(y);
      }
    }
    if (direct_ok) {
      const int64_t m = static_cast<int64_t>(xy.size());
      at::Tensor out = buffer.take(m, chip_px, chip_px);
      std::vector<Rgb8View> views(static_cast<size_t>(m), direct.view);
      {
        py::gil_scoped_release nogil;
        pacer.convert(views.data(), xs.data(), ys.data(), m, chip_px, chip_px, direct.pad, out.data_ptr<float>());
      }
      batch = finish_batch(std::move(out), device);
    } else {
      py::list windows;
      py::object window = source.attr("window");
      for (auto& p : xy) windows.append(window(p.first, p.second, chip, chip, pad_value));
      batch = to_tensor(windows, device, &pacer, &buffer);
    }
    py::object out = run_model(model_fn, batch, device, amp);
    batch = py::object();  // the batch is not kept past its model call

    EvalSettings ev = read_eval(eval_cfg);
    py::object res = postprocess(out, labelspace, frame, "to_image_px"_a = py::none(),
                                 "score_thresh"_a = ev.score_thresh, "max_det"_a = ev.max_det,
                                 "nms_chamfer_px"_a = ev.nms_chamfer_px, "straighten_2pt"_a = false);
    out = py::object();
    PyObject* rl = PySequence_List(res.ptr());
    if (!rl) kd::raise_pending();
    py::list per_chip = py::reinterpret_steal<py::list>(rl);
    if (per_chip.size() != xy.size())
      kd::raise_value_error("postprocess returned " + std::to_string(per_chip.size()) + " prediction lists for a batch of " +
                            std::to_string(xy.size()) + " chips");

    for (size_t i = 0; i < xy.size(); ++i) {
      // The chip's index in the grid: fragments of one chip share it and
      // fragments of different chips never do.
      py::int_ chip_idx(static_cast<Py_ssize_t>(s) + static_cast<Py_ssize_t>(i));
      const py::object& x0 = xy[i].first;
      const py::object& y0 = xy[i].second;
      py::object preds = per_chip[i];
      for (py::handle pred : preds) {
        py::object pts = np.attr("asarray")(kd::getitem(pred, py::str("points")), "dtype"_a = f64);
        py::object cut = cut_flags(pts, x0, y0, chip, chip, width, height, "eps"_a = sp.attr("edge_eps"));
        py::object image_pts = transform_points(pts, affine_translate(x0, y0));
        py::object cid = kd::to_int(kd::getitem(pred, py::str("category_id")));
        py::object score = py::float_(kd::to_float(kd::getitem(pred, py::str("score"))));
        fragments.append(fragment_cls("points"_a = image_pts, "category_id"_a = cid, "score"_a = score,
                                      "chip_idx"_a = chip_idx, "cut_ends"_a = cut));
      }
    }
    if (!progress.is_none()) progress(py::int_(static_cast<Py_ssize_t>(e)), py::int_(n));
  }

  py::object stitched = module_global("stitch")(fragments, sp, "labelspace"_a = labelspace,
                                         "straighten_2pt"_a = py::bool_(read_straighten(eval_cfg)));
  const double w = kd::to_float(width), h = kd::to_float(height);
  py::list kept;
  for (py::handle item : stitched) {
    py::object pts = clipped(kd::getitem(item, py::str("points")), w, h);
    if (!pts) continue;
    if (PyObject_SetItem(item.ptr(), py::str("points").ptr(), pts.ptr()) < 0) kd::raise_pending();
    kept.append(item);
  }
  return std::move(kept);
}

py::list preds_to_lines(py::object preds) {
  py::object line_inst = module_global("LineInst");
  py::list out;
  for (py::handle p : preds) {
    if (!PyDict_Check(p.ptr()))
      kd::raise_type_error("preds_to_lines: each prediction must be a dict, got " +
                           kd::utf8(py::type::of(p).attr("__name__")));
    py::object pts = kd::getitem(p, py::str("points"));
    py::object cid = kd::to_int(kd::getitem(p, py::str("category_id")));
    py::dict d = py::reinterpret_borrow<py::dict>(p);
    // Values are held strongly: converting them runs Python code that may
    // change the dict.
    PyObject* sc_b = PyDict_GetItemWithError(d.ptr(), py::str("score").ptr());
    if (!sc_b && PyErr_Occurred()) kd::raise_pending();
    py::object sc = py::reinterpret_borrow<py::object>(sc_b);
    py::float_ score(sc ? kd::to_float(sc) : 1.0);
    PyObject* ce_b = PyDict_GetItemWithError(d.ptr(), py::str("cut_ends").ptr());
    if (!ce_b && PyErr_Occurred()) kd::raise_pending();
    py::object ce = py::reinterpret_borrow<py::object>(ce_b);
    py::object cut_ends;
    if (ce) {
      PyObject* t = PySequence_Tuple(ce.ptr());
      if (!t) kd::raise_pending();
      cut_ends = kd::steal(t);
    } else {
      cut_ends = py::make_tuple(false, false);
    }
    out.append(line_inst(pts, cid, "score"_a = score, "cut_ends"_a = cut_ends));
  }
  return out;
}

}  // namespace

void bind_inference(py::module_& m) {
  m.def("_to_tensor", [](py::object chips, py::object device) { return to_tensor(chips, device); }, py::arg("chips"),
        py::arg("device"),
        "_to_tensor(chips, device) -> Tensor\n\n"
        "N x 3 x H x W float32 batch of N equally shaped H x W x 3 uint8 RGB arrays, each value / 255.0,\n"
        "contiguous, on device.  An empty list or unequal shapes raise NumPy's ValueError.");
  m.def("_run", &run_model, py::arg("model_fn"), py::arg("images"), py::arg("device"), py::arg("amp"),
        "_run(model_fn, images, device, amp) -> ModelOutput\n\n"
        "model_fn(images), under CUDA autocast (bfloat16 for 'bf16', float16 for 'fp16') when device.type\n"
        "is 'cuda'; in full precision otherwise.");
  m.def("predict_whole", &predict_whole, py::arg("source"), py::arg("model_fn"), py::arg("labelspace"),
        py::arg("size_hw"), py::arg("eval_cfg"), py::arg("device"), py::arg("amp") = "bf16",
        py::arg("pad_value") = 114,
        "predict_whole(source, model_fn, labelspace, size_hw, eval_cfg, device, amp='bf16', pad_value=114) -> list\n\n"
        "One model call on the whole image letterboxed to size_hw (height, width); the predictions\n"
        "(dicts with points, category_id, score) in source-image pixels.  Runs without gradients.\n"
        "eval_cfg: score_thresh and max_det (required), nms_chamfer_px (20.0), straighten_2pt (True).");
  m.def("predict_tiled", &predict_tiled, py::arg("source"), py::arg("model_fn"), py::arg("labelspace"),
        py::arg("chip"), py::arg("overlap"), py::arg("eval_cfg"), py::arg("device"), py::arg("amp") = "bf16",
        py::arg("batch_size") = 8, py::arg("stitch_params") = py::none(), py::arg("pad_value") = 114,
        py::arg("progress") = py::none(),
        "predict_tiled(source, model_fn, labelspace, chip, overlap, eval_cfg, device, amp='bf16', batch_size=8,\n"
        "              stitch_params=None, pad_value=114, progress=None) -> list\n\n"
        "Sliding-window inference: chip x chip windows on make_grid's grid, batch_size per model call\n"
        "(at least 1), per-chip post-processing, fragments stitched into whole lines, clipped to\n"
        "[0, width] x [0, height].  progress(done, total) after each batch.  Only one batch of windows\n"
        "is held at a time; a raster is read window by window.  Runs without gradients.");
  m.def("preds_to_lines", &preds_to_lines, py::arg("preds"),
        "preds_to_lines(preds) -> list\n\n"
        "One LineInst per prediction dict (score 1.0 and cut_ends (False, False) when absent).");
}

}  // namespace kd::tilewalk
