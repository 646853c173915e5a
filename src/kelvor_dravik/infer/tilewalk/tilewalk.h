// Shared between the binding files of kelvor_dravik.infer.tilewalk.
#pragma once
#include <pybind11/pybind11.h>

namespace kd::tilewalk {
namespace py = pybind11;

// The module object, set once at initialisation (never released).
py::handle module();
// A module-level name looked up at each use, as the module's own functions
// see it (so a name rebound on the module is honoured).
py::object global(const char* name);

// Image sources: defines ImageSource, ArraySource, RasterSource, open_source.
void bind_sources(py::module_& m);
// _to_tensor, _run, predict_whole, predict_tiled, preds_to_lines.
void bind_inference(py::module_& m);

}  // namespace kd::tilewalk
