// Shared between the binding files of kelvor_dravik.infer.tilewalk.
#pragma once
#include <pybind11/pybind11.h>

#include "kd/pyobj.h"

namespace kd::tilewalk {
namespace py = pybind11;

// The module's globals (the stand-ins' functions and classes, the source
// classes), read at each use; bound when the module loads.
extern kd::ModuleNamespace module_global;

// Image sources: defines ImageSource, ArraySource, RasterSource, open_source.
void bind_sources(py::module_& m);
// _to_tensor, _run, predict_whole, predict_tiled, preds_to_lines.
void bind_inference(py::module_& m);

}  // namespace kd::tilewalk
