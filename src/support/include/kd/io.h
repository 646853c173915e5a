// File input and output in plain C++ (no Python types): an owning file
// descriptor, folder creation, whole-file reading and the one atomic,
// link-safe writer every module uses for files it writes as a whole.
//
// Paths are file-system byte strings (what os.fsencode gives).  Failures throw
// kd::io::IoError carrying errno and the path; the Python side turns it into
// the matching OSError (kd/errors.h, kd/pyio.h).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// Deferred durability for writers of many files: each write_atomic(path,
// bytes, set) is the same atomic, link-safe replacement as above (other
// processes see the old file or the whole new one, never a part), but
// neither the file nor its folder is flushed; sync() then makes every file
// and folder recorded so far durable at once (fsync of each when there are
// few, else one syncfs per file system).  Until sync() returns, a crash may
// leave recently written files empty or incomplete.  Dropping the set
// without sync() flushes nothing.  One set is used from one thread at a time.
class DurableSet {
 public:
  DurableSet() = default;
  DurableSet(const DurableSet&) = delete;
  DurableSet& operator=(const DurableSet&) = delete;
  // Flushes what was recorded and forgets it; throws IoError (naming the
  // file or folder that failed) and keeps nothing recorded either way.
  void sync();
  size_t pending() const noexcept { return pending_; }

  // Up to this many written files are kept open and flushed one by one;
  // beyond it the set flushes whole file systems.
  static constexpr size_t kKeepOpen = 64;

 private:
  friend void write_atomic(const std::string&, std::string_view, DurableSet*);
  struct Entry {
    Fd fd;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  void add(Fd file, const std::string& path, int dir_fd, const std::string& dir);
  std::vector<Entry> files_;  // empty once the set went over kKeepOpen
  std::vector<Entry> dirs_;   // distinct folders (one per file system once over)
  size_t pending_ = 0;
  bool whole_fs_ = false;
};
// write_atomic with its flushes left to `set` (none: flushed now, as above).
void write_atomic(const std::string& path, std::string_view bytes, DurableSet* set);

}  // namespace io
}  // namespace kd
