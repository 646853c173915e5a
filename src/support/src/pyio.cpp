/*
 * Carries file reads and writes between Python callers and kd::io. A path object is resolved
 * through the file-system protocol and encoded while the GIL is held, then the I/O runs with it
 * released. Each release guard sits inside its try block, so unwinding takes the GIL back before a
 * handler builds the Python exception.
 */
#include "kd/pyio.h"

#include <cerrno>

#include "kd/errors.h"

namespace kd {
namespace {

py::object fspath(py::handle path) {
  PyObject* p = PyOS_FSPath(path.ptr());
  if (!p) raise_pending();
  return py::reinterpret_steal<py::object>(p);
}

std::string encode(py::handle p) {
  std::string out;
  if (PyBytes_Check(p.ptr())) {
    out.assign(PyBytes_AS_STRING(p.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(p.ptr())));
  } else {
    PyObject* b = PyUnicode_EncodeFSDefault(p.ptr());
    if (!b) raise_pending();
    out.assign(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
  }
  // The system calls would silently stop at a NUL byte and name another file.
  if (out.find('\0') != std::string::npos) raise_value_error("embedded null byte");
  return out;
}

// OSError for `e`, naming `name` (the caller's own path object).
[[noreturn]] void raise_for(const io::IoError& e, py::handle name) {
  // Taking the GIL back may have changed errno, so it is set again from the exception; ENOENT, for
  // example, becomes FileNotFoundError.
  errno = e.err();
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  throw py::error_already_set();
}

// Thrown out of kd::io (GIL released) when a signal handler raised.
struct SignalRaised {};

}  // namespace

std::string fs_path(py::handle path) { return encode(fspath(path)); }

FsPath fs_path_text(py::handle path) {
  FsPath out;
  py::object fsp = fspath(path);
  out.bytes = encode(fsp);
  if (PyBytes_Check(fsp.ptr())) {
    PyObject* t = PyUnicode_DecodeFSDefaultAndSize(out.bytes.data(), static_cast<Py_ssize_t>(out.bytes.size()));
    if (!t) raise_pending();
    out.text = py::reinterpret_steal<py::object>(t);
  } else {
    out.text = fsp;
  }
  return out;
}

std::string read_file(py::handle path) {
  py::object name = fspath(path);
  std::string fs = encode(name);
  std::string data;
  try {
    py::gil_scoped_release nogil;
    data = io::read_file(fs, [] {
      py::gil_scoped_acquire gil;
      // A plain C++ marker is thrown because the unwinding crosses code that runs without the GIL;
      // the Python error waits in the thread state until the handler below picks it up.
      if (PyErr_CheckSignals() < 0) throw SignalRaised{};  // the exception stays pending
    });
  } catch (const SignalRaised&) {
    throw py::error_already_set();
  } catch (const io::IoError& e) {
    raise_for(e, name);
  }
  return data;
}

void write_file(py::handle path, std::string_view bytes, bool make_parents) {
  py::object name = fspath(path);
  std::string fs = encode(name);
  try {
    // Other threads run while the GIL is released, so the buffer behind `bytes` must stay alive
    // and unchanged until the write ends.
    py::gil_scoped_release nogil;
    if (make_parents) io::make_parent_dirs(fs);
    io::write_atomic(fs, bytes);
  } catch (const io::IoError& e) {
    // A folder that could not be made is named itself, as mkdir names it.
    if (e.path() != fs) raise_os_error(e);
    raise_for(e, name);
  }
}

void write_file(const std::string& path, std::string_view bytes, bool make_parents) {
  write_file(path, bytes, make_parents, nullptr);
}

void write_file(const std::string& path, std::string_view bytes, bool make_parents, io::DurableSet* set) {
  try {
    py::gil_scoped_release nogil;
    if (make_parents) io::make_parent_dirs(path);
    io::write_atomic(path, bytes, set);
  } catch (const io::IoError& e) {
    // Only a plain string path was given, so the error is built from the IoError alone.
    raise_os_error(e);
  }
}

void sync_files(io::DurableSet& set) {
  try {
    py::gil_scoped_release nogil;
    set.sync();
  } catch (const io::IoError& e) {
    raise_os_error(e);
  }
}

}  // namespace kd
