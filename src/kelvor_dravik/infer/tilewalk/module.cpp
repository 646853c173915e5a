// kelvor_dravik.infer.tilewalk: image sources and the two inference roads.
#include <pybind11/pybind11.h>

#include "kd/pyclass.h"
#include "tilewalk.h"

namespace kd::tilewalk {
// The single definition behind the extern in tilewalk.h. Functions in the binding files look names
// up here when they are called, so nothing may use it before the bind call in the module's
// initialiser.
kd::ModuleNamespace module_global;
}  // namespace kd::tilewalk

namespace py = pybind11;

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() =
      "Image sources and inference over whole images and overlapping chips.\n\n"
      "ImageSource, ArraySource and RasterSource give h x w x 3 uint8 RGB windows of an image in\n"
      "memory or of a geo-raster read window by window; open_source opens an array or a path.\n"
      "predict_whole runs the model once on the letterboxed image; predict_tiled runs it over a\n"
      "grid of chips in batches and stitches the chip fragments into whole lines.  ModelFn is the\n"
      "model contract: an image batch (B x 3 x H x W float32 RGB in [0, 1]) to the output mapping.";
  // Ties the global namespace to this module object first. Since lookups happen at each use, names
  // set on m further down are found as well.
  kd::tilewalk::module_global.bind(m);

  kd::import_modules({"collections.abc", "pathlib", "typing"});
  // Each entry gives the name in this module, the module to import and the attribute to take; an
  // entry with two fields binds the module itself. The torch.Tensor lookup below needs this to
  // have run, and ArraySource.window finds extract_chip through it.
  kd::bind_imports(m, {{"Path", "pathlib", "Path"},
                       {"np", "numpy"},
                       {"torch", "torch"},
                       {"extract_chip", "kelvor_dravik.data.tiling", "extract_chip"},
                       {"make_grid", "kelvor_dravik.data.tiling", "make_grid"},
                       {"Letterbox", "kelvor_dravik.data.transforms", "Letterbox"},
                       {"LineInst", "kelvor_dravik.data.transforms", "LineInst"},
                       {"Sample", "kelvor_dravik.data.transforms", "Sample"},
                       {"affine_translate", "kelvor_dravik.geometry", "affine_translate"},
                       {"transform_points", "kelvor_dravik.geometry", "transform_points"},
                       {"Fragment", "kelvor_dravik.infer.stitch", "Fragment"},
                       {"StitchParams", "kelvor_dravik.infer.stitch", "StitchParams"},
                       {"cut_flags", "kelvor_dravik.infer.stitch", "cut_flags"},
                       {"stitch", "kelvor_dravik.infer.stitch", "stitch"},
                       {"LabelSpace", "kelvor_dravik.labelspace", "LabelSpace"}});
  py::module_ typing = py::module_::import("typing");

  // ModelFn = Callable[[torch.Tensor], Dict[str, Any]]
  py::object tensor = m.attr("torch").attr("Tensor");
  // Callable takes its argument types as a list, so the single tensor type is wrapped in one.
  py::list args;
  args.append(tensor);
  // The type of a str instance is Python's str class, used here as the key type.
  py::object dict_t = typing.attr("Dict")[py::make_tuple(py::type::of(py::str("")), typing.attr("Any"))];
  m.attr("ModelFn") = typing.attr("Callable")[py::make_tuple(args, dict_t)];

  kd::tilewalk::bind_sources(m);
  kd::tilewalk::bind_inference(m);
}
