// kelvor_dravik.infer.tilewalk: image sources and the two inference roads.
#include <pybind11/pybind11.h>

#include "kd/pyclass.h"
#include "tilewalk.h"

namespace kd::tilewalk {

namespace {
PyObject* g_module = nullptr;
}

py::handle module() { return g_module; }

py::object global(const char* name) {
  PyObject* d = PyModule_GetDict(g_module);  // borrowed
  PyObject* v = PyDict_GetItemString(d, name);
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

}  // namespace kd::tilewalk

namespace {
namespace py = pybind11;

void import_names(py::module_& m, const char* module, std::initializer_list<const char*> names) {
  py::module_ src = py::module_::import(module);
  for (const char* n : names) m.attr(n) = src.attr(n);
}
}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() =
      "Image sources and inference over whole images and overlapping chips.\n\n"
      "ImageSource, ArraySource and RasterSource give h x w x 3 uint8 RGB windows of an image in\n"
      "memory or of a geo-raster read window by window; open_source opens an array or a path.\n"
      "predict_whole runs the model once on the letterboxed image; predict_tiled runs it over a\n"
      "grid of chips in batches and stitches the chip fragments into whole lines.  ModelFn is the\n"
      "model contract: an image batch (B x 3 x H x W float32 RGB in [0, 1]) to the output mapping.";
  kd::tilewalk::g_module = py::object(m).release().ptr();

  py::module_ collections_abc = py::module_::import("collections.abc");
  py::module_::import("pathlib");
  py::module_ typing = py::module_::import("typing");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("np") = py::module_::import("numpy");
  m.attr("torch") = py::module_::import("torch");
  import_names(m, "kelvor_dravik.data.tiling", {"extract_chip", "make_grid"});
  import_names(m, "kelvor_dravik.data.transforms", {"Letterbox", "LineInst", "Sample"});
  import_names(m, "kelvor_dravik.geometry", {"affine_translate", "transform_points"});
  import_names(m, "kelvor_dravik.infer.stitch", {"Fragment", "StitchParams", "cut_flags", "stitch"});
  import_names(m, "kelvor_dravik.labelspace", {"LabelSpace"});

  // ModelFn = Callable[[torch.Tensor], Dict[str, Any]]
  py::object tensor = m.attr("torch").attr("Tensor");
  py::list args;
  args.append(tensor);
  py::object dict_t = typing.attr("Dict")[py::make_tuple(py::type::of(py::str("")), typing.attr("Any"))];
  m.attr("ModelFn") = typing.attr("Callable")[py::make_tuple(args, dict_t)];
  (void)collections_abc;

  kd::tilewalk::bind_sources(m);
  kd::tilewalk::bind_inference(m);
}
