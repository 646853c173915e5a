// kelvor_dravik.infer.predictor: a trained checkpoint turned into a ready
// detector (Predictor) and the prediction runs that make documents of it.
//
// Names of the package modules are looked up in this module's namespace at
// each use, so they behave as the module-level imports of Python code.
#include <pybind11/pybind11.h>

#include <string>

#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/pyclass.h"
#include "kd/pyglue.h"
#include "kd/pyobj.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The module's globals, read at each use (bound when the module loads).
kd::ModuleNamespace module_global;

// For optional settings; `item` below is for the required ones. Callers that also count a stored
// None, 0 or empty value as absent test the result again, as the metrics and chip lookups do.
py::object get(py::handle mapping, const char* key, py::object dflt) { return kd::get_or(mapping, key, dflt); }

py::object item(py::handle mapping, const char* key) { return kd::getitem(mapping, py::str(key)); }

// ------------------------------------------------------------ construction

void predictor_init(py::object self, py::object weights, py::object device, py::object amp, py::object cfg_overrides,
                    py::object prefer_ema) {
  // The Path is what gets stored and loaded; the error below quotes the argument as the caller
  // gave it. predict_paths later writes this attribute's text into each document as its source.
  py::object path = module_global("Path")(weights);
  self.attr("weights") = path;
  py::object ckpt = module_global("load_checkpoint")(path);
  // Both keys are checked before anything is built from them, so a file of another kind ends in
  // one ValueError naming it and not in a failed lookup further on.
  if (!kd::contains(ckpt, py::str("config")) || !kd::contains(ckpt, py::str("labelspace")))
    kd::raise_value_error(kd::utf8(kd::to_str(weights)) + ": not a kelvor-dravik checkpoint (no config/labelspace)");

  self.attr("cfg") = module_global("config_from_dict")(item(ckpt, "config"));
  // None and an empty mapping both leave the checkpoint's configuration as it is. Otherwise the
  // merge works on the plain form from to_dict and the result is wrapped again. It happens before
  // build_model, so overrides also shape the network, which must still fit the weights because
  // they are loaded strictly below.
  if (kd::truth(cfg_overrides)) {
    py::module_ config = py::module_::import("kelvor_dravik.config");
    py::object wrap = config.attr("_wrap"), deep_merge = config.attr("deep_merge");
    py::object merged = deep_merge(self.attr("cfg").attr("to_dict")(), cfg_overrides, "allow_new_keys"_a = true);
    self.attr("cfg") = wrap(merged);
  }
  self.attr("labelspace") = module_global("LabelSpace").attr("from_dict")(item(ckpt, "labelspace"));

  py::object torch = module_global("torch");
  // Only the exact request "cuda" with a CUDA device present gives CUDA; an
  // indexed device ("cuda:1") or any other text gives the CPU.
  const bool cuda = kd::rich_compare(device, py::str("cuda"), Py_EQ) &&
                    kd::truth(torch.attr("cuda").attr("is_available")());
  self.attr("device") = torch.attr("device")(cuda ? "cuda" : "cpu");
  // The type is read back from the device actually chosen, not from the request: "cuda" with amp
  // "bf16" on a machine without CUDA ends as device cpu and amp "off". The model run looks at amp
  // only on a cuda device, so there the stored value decides between bfloat16, float16 and full
  // precision.
  self.attr("amp") = kd::rich_compare(self.attr("device").attr("type"), py::str("cuda"), Py_EQ) ? amp
                                                                                             : py::object(py::str("off"));

  py::object model = module_global("build_model")(self.attr("cfg"), self.attr("labelspace"));
  self.attr("model") = model;
  {
    // With strict loading a missing or unexpected key raises, so no layer silently keeps its
    // initial values. The block drops this reference to the state dict once the weights are copied
    // into the model.
    py::object sd = module_global("extract_state_dict")(ckpt, "prefer_ema"_a = prefer_ema);
    model.attr("load_state_dict")(sd, "strict"_a = true);
  }
  // hasattr(model, "export_mode"): only an AttributeError means "absent";
  // any other failure of the lookup propagates.
  if (kd::has_attr(model, "export_mode")) model.attr("export_mode") = true;
  // Module.to moves the parameters in place, so its result can be ignored. eval() then switches
  // layers such as dropout and batch normalisation to their inference behaviour; without it
  // results could depend on the other chips in a batch.
  model.attr("to")(self.attr("device"));
  model.attr("eval")();
  self.attr("epoch") = kd::to_int(get(ckpt, "epoch", py::int_(0)));
  py::object metrics = get(ckpt, "metrics", py::none());
  // A missing, None or empty entry becomes a fresh dict, so readers of metrics need no test for
  // None.
  self.attr("metrics") = kd::truth(metrics) ? metrics : py::object(py::dict());
}

// predict_source fetches this as a bound attribute of self and hands it to the inference
// functions, so a subclass that overrides model_fn is used there as well. Gradients are switched
// off by those functions, not here: a direct call runs in whatever gradient mode the caller has.
py::object predictor_model_fn(py::object self, py::object images) { return self.attr("model")(images); }

// ------------------------------------------------------------ runs

// A terminal progress bar (tqdm, on standard error) for one source, as a
// progress(done, total) callable; closed by close_bar.
struct Bar {
  // Holds no element until the first report and one afterwards. A list is used because the
  // callback and this struct must see the same slot, and the bar does not exist yet when the
  // struct is returned.
  py::list holder;  // the tqdm bar, once made
  py::object callback;
};

Bar make_bar(py::handle source) {
  Bar b;
  py::object tqdm = py::module_::import("tqdm").attr("tqdm");
  py::object name = source.attr("name");
  py::object desc = kd::truth(name) ? py::reinterpret_borrow<py::object>(name) : py::object(py::str("chips"));
  // The bar is made at the first report, when the chip total is known.
  py::list holder;
  // Copying a py::list copies the reference, not the contents: the struct and the lambda's capture
  // share one Python list, which is how close_bar finds a bar that the callback made later.
  b.holder = holder;
  b.callback = py::cpp_function([holder, tqdm, desc](py::object done, py::object total) mutable {
    if (holder.size() == 0) holder.append(tqdm("total"_a = total, "desc"_a = desc, "unit"_a = "chip"));
    py::object bar = holder[0];
    // The reports are running totals while tqdm's update takes an increment, so the bar's own
    // count is subtracted. For 20 chips in batches of 8 the reports 8, 16 and 20 become steps of
    // 8, 8 and 4.
    PyObject* step = PyNumber_Subtract(done.ptr(), bar.attr("n").ptr());
    if (!step) kd::raise_pending();
    bar.attr("update")(kd::steal(step));
  });
  return b;
}

// Does nothing when no bar was made: progress was not True, the grid was empty, or the run failed
// before its first report.
void close_bar(Bar& b) {
  if (b.holder && b.holder.size() > 0) b.holder[0].attr("close")();
}

py::object predict_source(py::object self, py::object source, py::object mode, py::object chip, py::object overlap,
                          py::object batch_size, py::object stitch, py::object progress) {
  py::object cfg = self.attr("cfg");
  py::object mode_text = kd::truth(mode) ? mode : py::object(kd::to_str(item(item(cfg, "data"), "mode")));
  py::object eval_cfg = item(cfg, "eval");
  py::object pred_cfg = item(cfg, "predict");
  py::object model_fn = self.attr("model_fn");

  // The text must match exactly. This branch makes one model call and returns early, so chip,
  // overlap, batch_size, stitch and progress have no effect in it.
  if (kd::rich_compare(mode_text, py::str("whole"), Py_EQ)) {
    py::object whole = item(item(cfg, "data"), "whole");
    py::object size = item(whole, "size");
    // Order is height, then width, as predict_whole expects: a configured size of [640, 1024] is
    // 640 high and 1024 wide.
    py::tuple size_hw = py::make_tuple(kd::to_int(kd::getitem(size, py::int_(0))), kd::to_int(kd::getitem(size, py::int_(1))));
    py::object pad = kd::to_int(get(whole, "pad_value", py::int_(114)));
    return module_global("predict_whole")(source, model_fn, self.attr("labelspace"), size_hw, eval_cfg, self.attr("device"),
                                   self.attr("amp"), "pad_value"_a = pad);
  }

  py::object sp = module_global("StitchParams").attr("from_cfg")(get(pred_cfg, "stitch", py::none()));
  // None keeps the configured switch, so the test is for None and not for truth: an explicit False
  // has to reach this line to turn stitching off.
  if (!stitch.is_none()) sp.attr("enabled") = py::bool_(kd::truth(stitch));
  py::object chip_v;
  // 0 counts as not given here, both as argument and in the configuration. With chip None,
  // predict.chip 0 and data.tiled.chip 1024, the result is 1024.
  if (kd::truth(chip)) {
    chip_v = chip;
  } else {
    py::object c = get(pred_cfg, "chip", py::none());
    chip_v = kd::truth(c) ? c : item(item(item(cfg, "data"), "tiled"), "chip");
  }
  chip_v = kd::to_int(chip_v);
  // Unlike chip, overlap is tested for None, so an explicit 0 is kept and not replaced by the
  // configured value or 128.
  py::object overlap_v = kd::to_int(!overlap.is_none() ? overlap : get(pred_cfg, "overlap", py::int_(128)));
  // An argument of 0 falls back to the configured size or 8. A negative argument, or a configured
  // value below 1, is passed on and predict_tiled refuses it with a ValueError.
  py::object bs_v = kd::to_int(kd::truth(batch_size) ? batch_size : get(pred_cfg, "batch_size", py::int_(8)));

  // progress=True asks for a terminal progress bar.
  Bar bar;
  py::object cb = progress;
  // An identity test: only the object True asks for the bar, and any other value goes to
  // predict_tiled unchanged, which calls it after each batch unless it is None.
  if (progress.ptr() == Py_True) {
    bar = make_bar(source);
    cb = bar.callback;
  }
  py::object result;
  try {
    // No pad_value is passed, so chips reaching past the image use predict_tiled's own default of
    // 114; data.whole.pad_value applies to whole mode alone.
    result = module_global("predict_tiled")(source, model_fn, self.attr("labelspace"), "chip"_a = chip_v,
                                     "overlap"_a = overlap_v, "eval_cfg"_a = eval_cfg, "device"_a = self.attr("device"),
                                     "amp"_a = self.attr("amp"), "batch_size"_a = bs_v, "stitch_params"_a = sp,
                                     "progress"_a = cb);
  } catch (...) {
    // The bar is closed on failure too. A Python error raised while closing is dropped, so that
    // the rethrow below delivers the failure of the run itself.
    try {
      close_bar(bar);
    } catch (py::error_already_set&) {
    }
    throw;
  }
  // After a successful run an error from closing is not swallowed; it reaches the caller.
  close_bar(bar);
  return result;
}

py::object predict_array(py::object self, py::object image_rgb, py::kwargs kwargs) {
  py::object src = module_global("open_source")(image_rgb);
  // Called through the attribute, so an override of predict_source also serves arrays; mode, chip
  // and the other options pass through untouched.
  return self.attr("predict_source")(src, **kwargs);
}

py::object predict_paths(py::object self, py::object sources, py::object mode, py::object progress, py::kwargs kwargs) {
  py::object ls = self.attr("labelspace");
  py::object doc = module_global("DravikDoc").attr("new")(ls.attr("categories_json")(),
                                                   "source"_a = kd::to_str(self.attr("weights")),
                                                   "labelspace"_a = ls.attr("name"));
  // These names are looked up once, ahead of the loop, so all images of one call use the same
  // classes and functions even if a progress callback rebinds them in the module.
  py::object image_cls = module_global("DravikImage"), ann_cls = module_global("DravikAnnotation");
  py::object open_source = module_global("open_source");
  py::object np = module_global("np");
  py::object f64 = np.attr("float64");
  py::object predict = self.attr("predict_source");
  // One tuple can serve every annotation without cut_ends because tuples are immutable.
  py::object no_cut = py::make_tuple(false, false);
  for (py::handle path : sources) {
    py::object src = open_source(path);
    py::object preds = predict(src, "mode"_a = mode, "progress"_a = progress, **kwargs);
    py::object img = image_cls("id"_a = doc.attr("next_image_id")(), "file_name"_a = kd::to_str(path),
                               "width"_a = src.attr("width"), "height"_a = src.attr("height"), "source"_a = "predict",
                               "geo"_a = src.attr("geo"));
    // Added outside the prediction loop, so an image without a single prediction still appears in
    // the document.
    doc.attr("add_image")(img);
    py::object image_id = img.attr("id");
    // Each added annotation takes the next id, one above the largest in use;
    // counting on from the first equals asking the document every time.
    py::object next_id = doc.attr("next_annotation_id")();
    for (py::handle p : preds) {
      py::object cid = kd::to_int(kd::getitem(p, py::str("category_id")));
      py::object pts = np.attr("asarray")(kd::getitem(p, py::str("points")), "dtype"_a = f64);
      py::float_ score(kd::to_float(kd::getitem(p, py::str("score"))));
      py::object ce = kd::get_or(p, "cut_ends", py::none());
      py::object cut = ce.is_none() ? no_cut : kd::steal(PySequence_Tuple(ce.ptr()));
      // PySequence_Tuple returns null with a Python error set when cut_ends is not iterable; that
      // error is raised here, before the annotation is built.
      if (!cut) kd::raise_pending();
      doc.attr("add_annotation")(ann_cls("id"_a = next_id, "image_id"_a = image_id, "category_id"_a = cid,
                                         "points"_a = pts, "score"_a = score, "cut_ends"_a = cut));
      // Python integer addition, so the id cannot overflow. If the first image yields two
      // predictions (ids 0 and 1), the second image's annotations start at 2.
      PyObject* nx = PyNumber_Add(next_id.ptr(), py::int_(1).ptr());
      if (!nx) kd::raise_pending();
      next_id = kd::steal(nx);
    }
  }
  return doc;
}

py::list list_sources(py::object source) {
  py::object path = module_global("Path")(source);
  py::object exts = module_global("IMAGE_EXTS");
  if (kd::truth(path.attr("is_dir")())) {
    py::list found;
    py::object os = py::module_::import("os");
    for (py::handle name : os.attr("listdir")(path)) {
      PyObject* joined = PyNumber_TrueDivide(path.ptr(), name.ptr());
      if (!joined) kd::raise_pending();
      py::object entry = kd::steal(joined);
      // Path.suffix is the last extension with its dot, lower-cased to match the set: "A.TIF"
      // gives ".tif" and is taken, "a.tar.gz" gives ".gz" and is not.
      if (kd::contains(exts, entry.attr("suffix").attr("lower")())) found.append(entry);
    }
    // listdir returns names in arbitrary order. Sorting makes repeated runs number their images
    // alike. The order is that of path text, so "scan10.png" comes before "scan2.png".
    if (PyList_Sort(found.ptr()) < 0) kd::raise_pending();
    return found;
  }
  // A path named directly is returned whatever its suffix; IMAGE_EXTS filters folder entries only.
  if (kd::truth(path.attr("exists")())) {
    py::list one;
    one.append(path);
    return one;
  }
  // The exception carries the caller's own argument, not the Path made from it. error_already_set
  // then picks up the error just set.
  PyErr_SetObject(PyExc_FileNotFoundError, source.ptr());
  throw py::error_already_set();
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() =
      "The inference front end: Predictor loads a trained checkpoint (configuration, label space,\n"
      "weights) into a ready detector and runs images, arrays and geo-rasters through it, whole or\n"
      "in chips; predict_paths collects the predictions of many files in a new DravikDoc.\n"
      "list_sources expands a file or folder argument into the image paths to run.";
  // Has to precede any call into the module, since the functions above find their collaborators
  // through this binding.
  module_global.bind(m);

  kd::bind_imports(m, {{"Iterable", "collections.abc", "Iterable"}, {"Path", "pathlib", "Path"}});
  kd::import_modules({"typing"});
  // Each entry gives the name in this module, the module to import and the attribute to take; with
  // two parts, as for np and torch, the module itself is bound. A name used through module_global
  // above must be bound here.
  kd::bind_imports(m, {{"np", "numpy"},
                       {"torch", "torch"},
                       {"Config", "kelvor_dravik.config", "Config"},
                       {"config_from_dict", "kelvor_dravik.config", "config_from_dict"},
                       {"DravikAnnotation", "kelvor_dravik.data.dravik_json", "DravikAnnotation"},
                       {"DravikDoc", "kelvor_dravik.data.dravik_json", "DravikDoc"},
                       {"DravikImage", "kelvor_dravik.data.dravik_json", "DravikImage"},
                       {"extract_state_dict", "kelvor_dravik.engine.checkpoint", "extract_state_dict"},
                       {"load_checkpoint", "kelvor_dravik.engine.checkpoint", "load_checkpoint"},
                       {"ImageSource", "kelvor_dravik.infer.tilewalk", "ImageSource"},
                       {"open_source", "kelvor_dravik.infer.tilewalk", "open_source"},
                       {"predict_tiled", "kelvor_dravik.infer.tilewalk", "predict_tiled"},
                       {"predict_whole", "kelvor_dravik.infer.tilewalk", "predict_whole"},
                       {"StitchParams", "kelvor_dravik.infer.stitch", "StitchParams"},
                       {"LabelSpace", "kelvor_dravik.labelspace", "LabelSpace"},
                       {"build_model", "kelvor_dravik.models", "build_model"}});

  // Entries need the leading dot and lower case, because list_sources compares them with a
  // lower-cased Path.suffix.
  m.attr("IMAGE_EXTS") = py::reinterpret_steal<py::object>(
      PyFrozenSet_New(py::make_tuple(".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp", ".jp2").ptr()));

  py::object cls = kd::make_class(
      m, "Predictor",
      "Predictor(weights, device='cuda', amp='bf16', cfg_overrides=None, prefer_ema=True)\n\n"
      "Reads the checkpoint once: cfg (its configuration, with cfg_overrides merged in, new keys\n"
      "allowed), labelspace, device (CUDA only for exactly 'cuda' with a CUDA device present,\n"
      "otherwise the CPU), amp (as given on CUDA, 'off' on the CPU), model (built by build_model,\n"
      "weights loaded strictly - the averaged ones when prefer_ema and present - export_mode set\n"
      "where the detector has it, on device, in evaluation mode), epoch and metrics.\n\n"
      "Security: the checkpoint is read with a loader that refuses anything but tensors, numbers,\n"
      "texts and plain containers, so a checkpoint file cannot run code.");
  kd::def_method(cls, "__init__", &predictor_init, py::arg("weights"), py::arg("device") = "cuda",
                 py::arg("amp") = "bf16", py::arg("cfg_overrides") = py::none(), py::arg("prefer_ema") = true);
  kd::def_method(cls, "model_fn", &predictor_model_fn, py::arg("images"),
                 "model_fn(images) -> ModelOutput\n\nThe detector called on the batch, nothing else.");
  kd::def_method(cls, "predict_source", &predict_source, py::arg("source"), py::arg("mode") = py::none(),
                 py::arg("chip") = py::none(), py::arg("overlap") = py::none(), py::arg("batch_size") = py::none(),
                 py::arg("stitch") = py::none(), py::arg("progress") = py::none(),
                 "predict_source(source, mode=None, chip=None, overlap=None, batch_size=None, stitch=None,\n"
                 "               progress=None) -> list\n\n"
                 "Predictions for one ImageSource in its pixels: mode 'whole' letterboxes to data.whole.size;\n"
                 "any other mode runs in chips (chip from the argument, predict.chip or data.tiled.chip;\n"
                 "overlap 128, batch_size 8 unless given or configured; stitch switches stitching).\n"
                 "progress is a callable progress(done, total), or True for a terminal progress bar.");
  kd::def_method(cls, "predict_array", &predict_array, py::arg("image_rgb"),
                 "predict_array(image_rgb, **kwargs) -> list\n\npredict_source of an RGB array.");
  kd::def_method(cls, "predict_paths", &predict_paths, py::arg("sources"), py::arg("mode") = py::none(),
                 py::arg("progress") = py::none(),
                 "predict_paths(sources, mode=None, progress=None, **kwargs) -> DravikDoc\n\n"
                 "A new prediction document: one image per path (ids from 0, source 'predict', the raster's\n"
                 "georeference as geo) followed by its predictions as annotations (ids from 0 across the\n"
                 "document).  Further keywords go to predict_source.");

  m.def("list_sources", &list_sources, py::arg("source"),
        "list_sources(source) -> list of Path\n\n"
        "A folder's direct entries whose lower-cased suffix is in IMAGE_EXTS, sorted; an existing\n"
        "file as itself; FileNotFoundError(source) otherwise.");
}
