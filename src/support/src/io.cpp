#include "kd/io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kd {
namespace io {

IoError::IoError(int err, std::string path)
    : std::system_error(err, std::generic_category(), path), path_(std::move(path)) {}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  // Linux releases the descriptor even when close() is interrupted.
  if (rc < 0 && errno != EINTR) return errno;
  return 0;
}

std::string dir_name(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t keep = path.find_last_not_of('/', slash);
  if (keep == std::string::npos) return "/";
  return path.substr(0, keep + 1);
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Random lower-case hex text for temporary names.
std::string random_hex(size_t bytes) {
  unsigned char buf[16] = {};
  if (bytes > sizeof buf) bytes = sizeof buf;
  ssize_t got = ::getrandom(buf, bytes, GRND_NONBLOCK);
  if (got != static_cast<ssize_t>(bytes)) {
    // No entropy yet (early boot): the process id, the clock and a counter
    // still make the name unique per writer; exclusive creation does the rest.
    static std::atomic<uint64_t> counter{0};
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t x = (static_cast<uint64_t>(::getpid()) << 40) ^ static_cast<uint64_t>(ts.tv_nsec) ^
                 (static_cast<uint64_t>(ts.tv_sec) << 20) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    for (size_t i = 0; i < bytes; ++i) buf[i] = static_cast<unsigned char>(x >> (8 * (i % 8)));
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    out += digits[buf[i] >> 4];
    out += digits[buf[i] & 15];
  }
  return out;
}

// The file a chain of symbolic links at `path` ends at (the path itself when
// it is no link, or when it or a folder on the way does not exist).
std::string follow_links(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return p;
      throw IoError(errno, path);
    }
    if (!S_ISLNK(st.st_mode)) return p;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(p.c_str(), &target[0], target.size());
    if (n < 0) throw IoError(errno, path);
    if (static_cast<size_t>(n) >= target.size()) throw IoError(ENAMETOOLONG, path);
    target.resize(static_cast<size_t>(n));
    if (target.empty()) throw IoError(ENOENT, path);
    if (target[0] != '/') target = dir_name(p) + "/" + target;
    p = std::move(target);
  }
  throw IoError(ELOOP, path);
}

int fsync_retry(int fd) {
  while (::fsync(fd) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

void make_dirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw IoError(EEXIST, dir);
  }
  std::string parent = dir_name(dir);
  if (parent != dir) make_dirs(parent);
  if (::mkdir(dir.c_str(), 0777) < 0) {
    int err = errno;
    if (err == EEXIST && is_dir(dir)) return;  // made by someone else meanwhile
    throw IoError(err, dir);
  }
}

void make_parent_dirs(const std::string& path) { make_dirs(dir_name(path)); }

Fd open_read(const std::string& path, const OnInterrupt& on_interrupt) {
  // Opening a FIFO blocks until a writer comes: interruptible like a read.
  int fd;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    if (errno != EINTR) throw IoError(errno, path);
    if (on_interrupt) on_interrupt();
  }
  Fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) throw IoError(EISDIR, path);
  return f;
}

std::string read_all(int fd, const std::string& path, const OnInterrupt& on_interrupt) {
  std::string data;
  struct stat st;
  size_t chunk = 1 << 16;
  // Room for the whole file and the read that finds its end, so that a file
  // of known size is read without growing the buffer.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(static_cast<size_t>(st.st_size) + chunk);
  while (true) {
    size_t old = data.size();
    if (data.capacity() - old < chunk) data.reserve(old + (old > chunk ? old : chunk));
    data.resize(data.capacity());
    ssize_t got = ::read(fd, &data[old], data.size() - old);
    if (got < 0) {
      int err = errno;
      data.resize(old);
      if (err == EINTR) {
        if (on_interrupt) on_interrupt();
        continue;
      }
      throw IoError(err, path);
    }
    data.resize(old + static_cast<size_t>(got));
    if (got == 0) break;
  }
  return data;
}

std::string read_file(const std::string& path, const OnInterrupt& on_interrupt) {
  Fd f = open_read(path, on_interrupt);
  std::string data = read_all(f.get(), path, on_interrupt);
  if (int err = f.close()) throw IoError(err, path);
  return data;
}

void write_all(int fd, std::string_view bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw IoError(errno, path);
    }
    if (put == 0) throw IoError(EIO, path);
    done += static_cast<size_t>(put);
  }
}

namespace {

// The temporary file of one write: removed unless it was renamed.
struct Temporary {
  int dir_fd;
  std::string name;
  bool live = false;
  ~Temporary() {
    if (live) ::unlinkat(dir_fd, name.c_str(), 0);
  }
};

}  // namespace

void write_atomic(const std::string& path, std::string_view bytes) { write_atomic(path, bytes, nullptr); }

void write_atomic(const std::string& path, std::string_view bytes, DurableSet* set) {
  const std::string real = follow_links(path);
  const std::string name = base_name(real);
  if (name.empty() || name == "." || name == "..") throw IoError(EISDIR, path);
  int raw = ::open(dir_name(real).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) throw IoError(errno, path);
  Fd dir(raw);

  struct stat old;
  bool exists = ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) throw IoError(errno, path);
  if (exists && S_ISDIR(old.st_mode)) throw IoError(EISDIR, path);
  const bool keep_mode = exists && S_ISREG(old.st_mode);

  // A new file gets the usual 0666 less the umask; a replacement starts
  // private and takes the old file's bits once its owner is settled.
  Temporary tmp{dir.get(), {}};
  Fd out;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    std::string suffix = ".tmp." + random_hex(6);
    std::string stem = name.size() + suffix.size() > NAME_MAX ? name.substr(0, NAME_MAX - suffix.size()) : name;
    tmp.name = stem + suffix;
    int fd = ::openat(dir.get(), tmp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      keep_mode ? 0600 : 0666);
    if (fd >= 0) {
      out.reset(fd);
      tmp.live = true;
    } else if (errno != EEXIST && errno != EINTR) {
      throw IoError(errno, path);
    }
  }
  if (!out) throw IoError(EEXIST, path);

  if (keep_mode) {
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(out.get(), old.st_uid, old.st_gid) < 0)
      (void)!::fchown(out.get(), static_cast<uid_t>(-1), old.st_gid);  // the group alone, where allowed
    if (::fchmod(out.get(), old.st_mode & 07777) < 0) throw IoError(errno, path);
  }
  write_all(out.get(), bytes, path);
  if (set) {
    // Renamed without a flush; the set flushes the file and folder later.
    if (::renameat(dir.get(), tmp.name.c_str(), dir.get(), name.c_str()) < 0) throw IoError(errno, path);
    tmp.live = false;
    set->add(std::move(out), path, dir.get(), dir_name(real));
    return;
  }
  if (int err = fsync_retry(out.get())) throw IoError(err, path);
  if (int err = out.close()) throw IoError(err, path);
  if (::renameat(dir.get(), tmp.name.c_str(), dir.get(), name.c_str()) < 0) throw IoError(errno, path);
  tmp.live = false;
  // The rename reaches the disk with the folder; some file systems cannot
  // flush a folder and say so with EINVAL.
  int err = fsync_retry(dir.get());
  if (err && err != EINVAL && err != ENOTSUP) throw IoError(err, path);
}

namespace {
// Folders answer EINVAL or ENOTSUP on file systems that cannot flush them.
int fsync_dir(int fd) {
  int err = fsync_retry(fd);
  return err == EINVAL || err == ENOTSUP ? 0 : err;
}
}  // namespace

void DurableSet::add(Fd file, const std::string& path, int dir_fd, const std::string& dir) {
  struct stat ds;
  if (::fstat(dir_fd, &ds) < 0) throw IoError(errno, dir);
  ++pending_;
  if (whole_fs_) {
    if (int err = file.close()) throw IoError(err, path);
  } else if (files_.size() < kKeepOpen) {
    files_.push_back(Entry{std::move(file), path, 0, 0});
  } else {
    // Too many to keep open: from now on whole file systems are flushed,
    // one folder standing for each.
    whole_fs_ = true;
    files_.clear();
    std::vector<Entry> keep;
    for (Entry& d : dirs_) {
      bool seen = false;
      for (const Entry& k : keep) seen = seen || k.dev == d.dev;
      if (!seen) keep.push_back(std::move(d));
    }
    dirs_ = std::move(keep);
  }
  for (const Entry& d : dirs_)
    if (d.dev == ds.st_dev && (whole_fs_ || d.ino == ds.st_ino)) return;
  int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) throw IoError(errno, dir);
  dirs_.push_back(Entry{Fd(dup), dir, ds.st_dev, ds.st_ino});
}

void DurableSet::sync() {
  std::vector<Entry> files = std::move(files_), dirs = std::move(dirs_);
  const bool whole_fs = whole_fs_;
  files_.clear();
  dirs_.clear();
  pending_ = 0;
  whole_fs_ = false;
  if (whole_fs) {
    for (const Entry& d : dirs)
      if (::syncfs(d.fd.get()) < 0) throw IoError(errno, d.path);
    return;
  }
  // The files' data first, then the folders that name them.
  for (const Entry& f : files)
    if (int err = fsync_retry(f.fd.get())) throw IoError(err, f.path);
  for (const Entry& d : dirs)
    if (int err = fsync_dir(d.fd.get())) throw IoError(err, d.path);
}

}  // namespace io
}  // namespace kd
