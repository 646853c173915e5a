// File input and output in plain C++ (no Python types): an owning file
// descriptor, folder creation, whole-file reading and the one atomic,
// link-safe writer every module uses for files it writes as a whole.
//
// Paths are file-system byte strings (what os.fsencode gives).  Failures throw
// kd::io::IoError carrying errno and the path; the Python side turns it into
// the matching OSError (kd/errors.h, kd/pyio.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace kd {
namespace io {

// errno and the file concerned.  Default visibility, so that every extension
// module recognises the exception thrown by another one.
class __attribute__((visibility("default"))) IoError : public std::system_error {
 public:
  IoError(int err, std::string path);
  int err() const noexcept { return code().value(); }
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;
  // Closes now and reports close()'s error as an errno value (0 on success);
  // the descriptor is gone either way.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Called whenever a blocking system call was interrupted by a signal, before
// it is retried; it may throw to abandon the call (e.g. on Ctrl-C).
using OnInterrupt = std::function<void()>;

// The folder part and the name part of `path` ("." and the whole text when
// there is no slash).
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);

// Creates `dir` with every missing ancestor; an existing folder (or a link to
// one) is no error, an existing non-folder raises EEXIST.
void make_dirs(const std::string& dir);
// make_dirs() of the folder that holds `path`.
void make_parent_dirs(const std::string& path);

// Opens `path` for reading; a folder raises EISDIR.
Fd open_read(const std::string& path, const OnInterrupt& on_interrupt = {});
// Everything up to the end of the file; `path` names it in errors.
std::string read_all(int fd, const std::string& path, const OnInterrupt& on_interrupt = {});
std::string read_file(const std::string& path, const OnInterrupt& on_interrupt = {});
// Writes every byte, retrying short and interrupted writes.
void write_all(int fd, std::string_view bytes, const std::string& path);

// Replaces the file at `path` with `bytes` in one step:
// - the bytes go to a new temporary file in the target's folder, named after
//   the target plus ".tmp." and a random part, created exclusively and
//   without following links (a planted file or link at any name is skipped,
//   never written through), then flushed to disk;
// - an existing target keeps its permission bits, and its owner and group
//   where the process may set them;
// - a symbolic link at `path` stays: the file it names is replaced;
// - the temporary is renamed over the target and the folder is flushed;
// - on any failure the temporary is removed and the target is untouched.
// The parent folder must exist (see make_parent_dirs).
void write_atomic(const std::string& path, std::string_view bytes);

}  // namespace io
}  // namespace kd
