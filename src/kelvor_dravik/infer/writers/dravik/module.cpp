// kelvor_dravik.infer.writers.dravik: the native-format writer, a thin front
// over DravikDoc.save so that every output format is reached through a
// write_<format>(doc, target) function.
#include <pybind11/pybind11.h>

#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/io.h"
#include "kd/pyclass.h"
#include "kd/pyio.h"
#include "kd/pyobj.h"

namespace py = pybind11;

namespace kd {
namespace dravik {
namespace {

ModuleNamespace g_ns;

py::object write_dravik(py::object doc, py::object out_path, py::object indent) {
  py::object path = g_ns("Path")(out_path);
  const std::string target = fs_path(path);
  try {
    py::gil_scoped_release nogil;
    io::make_parent_dirs(target);
  } catch (const io::IoError& e) {
    raise_os_error(e);  // the GIL is held again here
  }
  doc.attr("save")(path, py::arg("indent") = indent);
  return path;
}

void define(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Writer of annotation documents in the native JSON format.";
  bind_imports(m, {{"Path", "pathlib", "Path"}, {"DravikDoc", "kelvor_dravik.data.dravik_json", "DravikDoc"}});
  g_ns.bind(m);
  m.def("write_dravik", &write_dravik, py::arg("doc"), py::arg("out_path"), py::arg("indent") = py::none(),
        "write_dravik(doc, out_path, indent=None) -> Path\n\n"
        "Writes doc to out_path through DravikDoc.save (parent folders created, the target replaced in one step) "
        "and returns out_path as a path object.");
  py::list all;
  all.append("write_dravik");
  m.attr("__all__") = all;
}

}  // namespace
}  // namespace dravik
}  // namespace kd

PYBIND11_MODULE(KD_MODULE_NAME, m) { kd::dravik::define(m); }
