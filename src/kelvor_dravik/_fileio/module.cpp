// kelvor_dravik._fileio: kd::io::write_atomic for Python code of the package,
// so that files made in Python (checkpoints) are written by the one atomic,
// link-safe writer every module uses.
#include <pybind11/pybind11.h>

#include <string_view>

#include "kd/errors.h"
#include "kd/pyio.h"

namespace py = pybind11;

namespace {

// The caller's bytes-like object, exported for the whole write: while the
// export lasts a bytearray cannot be resized, so its memory stays put with
// the GIL released.
class Exported {
 public:
  explicit Exported(py::handle obj) {
    if (PyUnicode_Check(obj.ptr()))
      kd::raise_type_error("write_atomic: data must be bytes-like, not str");
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_C_CONTIGUOUS) < 0) kd::raise_pending();
  }
  ~Exported() { PyBuffer_Release(&view_); }
  Exported(const Exported&) = delete;
  Exported& operator=(const Exported&) = delete;
  std::string_view bytes() const {
    return {static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

void write_atomic(py::object path, py::object data, bool make_parents) {
  Exported buf(data);
  kd::write_file(path, buf.bytes(), make_parents);
}

}  // namespace

PYBIND11_MODULE(KD_MODULE_NAME, m) {
  m.doc() =
      "The package's atomic file writer for its Python modules.\n\n"
      "write_atomic(path, data, make_parents=False) replaces the file at path with the bytes of\n"
      "data in one step: a temporary file created exclusively beside the target (links never\n"
      "followed), flushed to disk, the permission bits of an existing target kept, a symbolic link\n"
      "at path updating the file it names, renamed over the target, the folder flushed; on any\n"
      "failure the target is untouched and the temporary removed.  Failures raise OSError(errno,\n"
      "strerror, filename).  The GIL is released while writing.";
  m.def("write_atomic", &write_atomic, py::arg("path"), py::arg("data"), py::arg("make_parents") = false,
        "write_atomic(path, data, make_parents=False) -> None\n\n"
        "Atomically replace the file at path (text, bytes or path object) with data (bytes-like);\n"
        "make_parents creates missing parent folders first.");
}
