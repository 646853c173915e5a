// POSIX path texts as the interpreter's pathlib and os.path treat them, in
// plain C++ (UTF-8 text; nothing touches the file system).
#pragma once
#include <string>
#include <vector>

namespace kd {
namespace labelme {

// A pure POSIX path: "/" or "//" root (or none) and its components, with
// empty and "." components dropped (pathlib's normalisation; ".." is kept).
struct PurePath {
  std::string root;
  std::vector<std::string> parts;

  static PurePath parse(const std::string& text);
  std::string str() const;  // "." for an empty relative path
  bool absolute() const { return !root.empty(); }
  // The final component ("" when there is none).
  std::string name() const { return parts.empty() ? std::string() : parts.back(); }
  bool has_parent_ref() const;  // a ".." component anywhere
  PurePath joined(const PurePath& other) const;  // self / other
  PurePath parent() const;
};

// The last suffix of a name (".png"), as pathlib finds it: "" for names
// without one, for names starting with their only dot and for trailing dots.
std::string suffix_of(const std::string& name);
// The name with its last suffix replaced by `suffix` (appended when none).
std::string with_suffix(const std::string& name, const std::string& suffix);

// os.path.normpath and os.path.relpath (POSIX); `cwd` makes relative paths
// absolute.  relpath of an empty path throws std::invalid_argument.
std::string normpath(const std::string& path);
std::string relpath(const std::string& path, const std::string& start, const std::string& cwd);

}  // namespace labelme
}  // namespace kd
