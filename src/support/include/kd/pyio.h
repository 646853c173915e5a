// Files from Python: path arguments, and kd/io.h's reading and atomic writing
// with the GIL released, failures raised as OSError.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "kd/io.h"

namespace kd {
namespace py = pybind11;

// os.fspath(path) encoded as os.fsencode does (text or path object, or
// bytes); a NUL byte is refused with ValueError("embedded null byte").
std::string fs_path(py::handle path);
// The same together with the text that names the path in messages (a bytes
// path decoded as os.fsdecode does).
struct FsPath {
  std::string bytes;
  py::object text;
};
FsPath fs_path_text(py::handle path);

// The whole file; the GIL is released while reading, and a signal that
// interrupts a blocking open or read (Ctrl-C on a FIFO) runs its Python
// handler, whose exception ends the read.  Errors name os.fspath(path).
std::string read_file(py::handle path);

// Creates the target's parent folders (when asked) and writes `bytes` with
// io::write_atomic, the GIL released.  Errors name os.fspath(path).
void write_file(py::handle path, std::string_view bytes, bool make_parents = true);
// The same for a path already in file-system form.
void write_file(const std::string& path, std::string_view bytes, bool make_parents = true);
// The same with the flushes left to `set` (io::DurableSet); `set` is used
// with the GIL released, so it must not be shared between threads.
void write_file(const std::string& path, std::string_view bytes, bool make_parents, io::DurableSet* set);
// set->sync() with the GIL released, failures raised as OSError.
void sync_files(io::DurableSet& set);

}  // namespace kd
