#include "kd/errors.h"

#include <cerrno>
#include <exception>

#include "kd/io.h"

namespace kd {

void raise(PyObject* type, const std::string& msg) {
  // Messages may carry texts with lone surrogates (see kd::utf8).
  PyObject* text = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "surrogatepass");
  if (!text) raise_pending();
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  throw py::error_already_set();
}
void raise_value_error(const std::string& msg) { raise(PyExc_ValueError, msg); }
void raise_type_error(const std::string& msg) { raise(PyExc_TypeError, msg); }
void raise_index_error(const std::string& msg) { raise(PyExc_IndexError, msg); }
void raise_runtime_error(const std::string& msg) { raise(PyExc_RuntimeError, msg); }

void raise_key_error(py::handle key) {
  // A tuple key must be wrapped, otherwise KeyError unpacks it into args.
  py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(key));
  PyErr_SetObject(PyExc_KeyError, args.ptr());
  throw py::error_already_set();
}
void raise_key_error(const std::string& key) { raise_key_error(py::str(key)); }

void raise_os_error(int err, const std::string& filename) {
  errno = err;
  py::str name(filename);
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  throw py::error_already_set();
}

namespace {

// Sets OSError(errno, strerror, filename) for `e`; never throws.
void set_os_error(const io::IoError& e) {
  errno = e.err();
  const std::string& path = e.path();
  PyObject* name = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!name) {
    PyErr_Clear();
    errno = e.err();
    PyErr_SetFromErrno(PyExc_OSError);
    return;
  }
  errno = e.err();
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
  Py_DECREF(name);
}

// Registered with pybind11 while the module is loaded (the interpreter holds
// the import lock and the GIL then), so that an IoError thrown anywhere below
// a binding becomes OSError instead of RuntimeError.
struct IoErrorTranslator {
  IoErrorTranslator() {
    if (!Py_IsInitialized()) return;
    py::register_exception_translator([](std::exception_ptr p) {
      if (!p) return;
      try {
        std::rethrow_exception(p);
      } catch (const io::IoError& e) {
        set_os_error(e);
      }
    });
  }
} io_error_translator;

}  // namespace

void raise_os_error(const io::IoError& e) {
  set_os_error(e);
  throw py::error_already_set();
}

void raise_pending() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw py::error_already_set();
}

void warn(const std::string& msg, PyObject* category, int stacklevel) {
  if (PyErr_WarnEx(category, msg.c_str(), stacklevel) < 0) raise_pending();
}

}  // namespace kd
