// The environment report: what a run ran on, as one flat mapping (stored in
// checkpoints, printed by `check-env`), and the short git revision of the
// checkout the package runs from.
//
// git is started through the interpreter's subprocess.run with an argument
// list (never a shell), a 5-second time-out and text capture: run() kills and
// reaps the child when the time-out expires, decodes the output with the
// interpreter's text rules (a decoding failure then counts as no revision),
// and lets a keyboard interrupt through after stopping the child.
// torch and the optional libraries are imported at each call, so the report
// can be built where they are missing.
#include <pybind11/pybind11.h>

#include <string>

#include "kd/convert.h"
#include "kd/errors.h"
#include "kd/numfmt.h"
#include "kd/pyclass.h"
#include "kd/pyglue.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const char* const kOptionalLibraries[] = {"timm", "numpy", "cv2", "shapely", "rasterio"};

// True when `e` belongs to the ordinary exception family (Exception and its
// subclasses); interruptions such as KeyboardInterrupt do not.
bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::object git_sha(py::module_ m, py::object root) {
  try {
    py::object path_type = m.attr("Path");
    py::object dir;
    if (kd::truth(root)) {
      dir = path_type(root);
    } else {
      // <root>/kelvor_dravik/utils/hostreport.so -> <root>
      dir = path_type(m.attr("__file__")).attr("resolve")().attr("parents")[py::int_(2)];
    }
    py::list argv;
    argv.append("git");
    argv.append("-C");
    argv.append(kd::to_str(dir));
    argv.append("rev-parse");
    argv.append("--short");
    argv.append("HEAD");
    py::object done = m.attr("subprocess").attr("run")(argv, "capture_output"_a = true, "text"_a = true,
                                                       "timeout"_a = 5);
    py::object sha = done.attr("stdout").attr("strip")();
    if (!kd::truth(sha)) return py::none();
    return sha;
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    return py::none();
  } catch (const std::exception&) {
    return py::none();
  }
}

// round(x, 2) of the interpreter.
py::object round2(py::handle x) {
  if (PyFloat_Check(x.ptr())) {
    bool overflow = false;
    double r = kd::round_ndigits(PyFloat_AS_DOUBLE(x.ptr()), 2, &overflow);
    if (overflow) kd::raise(PyExc_OverflowError, "rounded value too large to represent");
    return py::float_(r);
  }
  return py::module_::import("builtins").attr("round")(x, 2);
}

std::string joined_capability(py::handle cap) {
  std::string out;
  bool first = true;
  for (py::handle part : py::iter(cap)) {
    if (!first) out += ".";
    out += kd::utf8(kd::to_str(part));
    first = false;
  }
  return out;
}

void torch_block(py::dict& env) {
  py::object torch = py::module_::import("torch");
  env["torch"] = torch.attr("__version__");
  env["cuda"] = torch.attr("version").attr("cuda");
  env["cudnn"] = torch.attr("backends").attr("cudnn").attr("version")();
  py::object cuda = torch.attr("cuda");
  if (kd::truth(cuda.attr("is_available")())) {
    env["gpu"] = cuda.attr("get_device_name")(0);
    env["capability"] = py::str(joined_capability(cuda.attr("get_device_capability")(0)));
    py::object total = cuda.attr("get_device_properties")(0).attr("total_memory");
    PyObject* q = PyNumber_TrueDivide(total.ptr(), py::int_(1 << 30).ptr());
    if (!q) kd::raise_pending();
    env["vram_gb"] = round2(py::reinterpret_steal<py::object>(q));
  }
}

py::object library_version(const char* name) {
  try {
    py::object mod = py::module_::import(name);
    return kd::attr_or(mod, "__version__", py::str("?"));
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    return py::none();
  }
}

py::dict collect_env(py::module_ m) {
  py::dict env;
  env["kelvor_dravik"] = m.attr("__version__");
  env["python"] = m.attr("sys").attr("version").attr("split")()[py::int_(0)];
  env["platform"] = m.attr("platform").attr("platform")();
  env["git"] = m.attr("git_sha")();
  try {
    torch_block(env);
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    // Keys set before the failure stay; "torch" keeps its place.
    env["torch"] = py::str("unavailable: ") + kd::to_str(e.value());
  } catch (const std::exception& e) {
    env["torch"] = py::str(std::string("unavailable: ") + e.what());
  }
  for (const char* name : kOptionalLibraries) env[name] = library_version(name);
  return env;
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() =
      "The environment report of a run (package, interpreter, platform, git revision, torch and\n"
      "CUDA, optional libraries) and the short git revision of the checkout.";

  kd::bind_imports(m, {{"platform", "platform"}, {"subprocess", "subprocess"}, {"sys", "sys"},
                      {"Path", "pathlib", "Path"}});

  py::module_ pkg = py::module_::import("kelvor_dravik");
  py::object version = kd::attr_or(pkg, "__version__");
  if (!version) {
    py::object file = py::getattr(pkg, "__file__", py::none());
    std::string where = file.is_none() ? "unknown location" : kd::utf8(kd::to_str(file));
    py::str msg("cannot import name '__version__' from 'kelvor_dravik' (" + where + ")");
    py::str name("kelvor_dravik");
    PyErr_SetImportError(msg.ptr(), name.ptr(), file.ptr());
    throw py::error_already_set();
  }
  m.attr("__version__") = version;

  m.def(
      "git_sha", [m](py::object root) { return git_sha(m, std::move(root)); }, py::arg("root") = py::none(),
      "git_sha(root=None) -> str | None\n\n"
      "The short revision (git rev-parse --short HEAD) of the checkout at root, or of the\n"
      "directory holding the package when root is none or empty.  None when git is missing,\n"
      "the directory is not a checkout, git prints nothing, or it takes more than 5 seconds.");
  m.def(
      "collect_env", [m]() { return collect_env(m); },
      "collect_env() -> dict\n\n"
      "The environment report, keys in this order: kelvor_dravik, python, platform, git, torch,\n"
      "cuda, cudnn, then gpu, capability and vram_gb when CUDA is available, then timm, numpy,\n"
      "cv2, shapely and rasterio.  A torch failure gives torch = 'unavailable: <error>'; an\n"
      "optional library gives its __version__, '?' without one, or None when it cannot be\n"
      "imported.");
}
