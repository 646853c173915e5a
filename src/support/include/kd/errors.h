// Raising the interpreter's own exception types with this toolkit's messages.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace kd {
namespace py = pybind11;
namespace io {
class IoError;
}

// Sets `type` with `msg` and unwinds to the binding layer, which hands the
// pending exception back to the interpreter unchanged.
[[noreturn]] void raise(PyObject* type, const std::string& msg);
[[noreturn]] void raise_value_error(const std::string& msg);
[[noreturn]] void raise_type_error(const std::string& msg);
[[noreturn]] void raise_index_error(const std::string& msg);
[[noreturn]] void raise_runtime_error(const std::string& msg);
// KeyError carrying the key object itself, as a dict lookup raises it.
[[noreturn]] void raise_key_error(py::handle key);
[[noreturn]] void raise_key_error(const std::string& key);
// OSError subclass chosen from errno (FileNotFoundError, PermissionError, ...),
// with the file name attached, as open() raises it.
[[noreturn]] void raise_os_error(int err, const std::string& filename);
// The same for a kd::io failure: OSError(errno, strerror, filename), the file
// name decoded as os.fsdecode does.  A kd::io::IoError that reaches the
// binding layer uncaught is translated the same way (the translator is
// registered when a module linking this library is loaded).
[[noreturn]] void raise_os_error(const io::IoError& e);
// Re-raises whatever the interpreter has pending after a failed C-API call.
[[noreturn]] void raise_pending();

// Emits a warning of `category` (default UserWarning) from C++.
void warn(const std::string& msg, PyObject* category = PyExc_UserWarning, int stacklevel = 1);

}  // namespace kd
