/*
 * Works on path texts by splitting them at slashes, editing the component list and joining it
 * again. PurePath keeps ".." components, while normpath resolves them textually, so the two can
 * print one input differently. relpath normalises both of its arguments through normpath before
 * comparing them. The working directory is an argument, so results depend on the inputs alone.
 */
#include "paths.h"

#include <stdexcept>

namespace kd {
namespace labelme {

namespace {
// Keeps empty components: "a//b/" gives "a", "", "b", "", and an empty text gives one empty
// component. Callers filter them out.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

size_t leading_slashes(const std::string& s) {
  size_t n = 0;
  while (n < s.size() && s[n] == '/') ++n;
  return n;
}
}  // namespace

PurePath PurePath::parse(const std::string& text) {
  PurePath p;
  const size_t n = leading_slashes(text);
  // Exactly two leading slashes are a root of their own; three or more collapse, so "///a" gets
  // root "/".
  if (n == 2) p.root = "//";
  else if (n > 0) p.root = "/";
  for (std::string& c : split(text.substr(n)))
    if (!c.empty() && c != ".") p.parts.push_back(std::move(c));
  return p;
}

std::string PurePath::str() const {
  if (root.empty() && parts.empty()) return ".";
  return root + join(parts);
}

bool PurePath::has_parent_ref() const {
  for (const std::string& c : parts)
    if (c == "..") return true;
  return false;
}

PurePath PurePath::joined(const PurePath& other) const {
  // An absolute right-hand side replaces the left one entirely.
  if (other.absolute()) return other;
  PurePath p = *this;
  p.parts.insert(p.parts.end(), other.parts.begin(), other.parts.end());
  return p;
}

PurePath PurePath::parent() const {
  PurePath p = *this;
  // A bare root or an empty path is its own parent. The last component goes even if it is "..", so
  // the parent of "a/.." is "a".
  if (!p.parts.empty()) p.parts.pop_back();
  return p;
}

std::string suffix_of(const std::string& name) {
  const size_t i = name.rfind('.');
  if (i != std::string::npos && i > 0 && i < name.size() - 1) return name.substr(i);
  return "";
}

std::string with_suffix(const std::string& name, const std::string& suffix) {
  const std::string old = suffix_of(name);
  return name.substr(0, name.size() - old.size()) + suffix;
}

std::string normpath(const std::string& path) {
  if (path.empty()) return ".";
  size_t initial = leading_slashes(path);
  if (initial > 2) initial = 1;
  std::vector<std::string> comps;
  for (const std::string& c : split(path)) {
    if (c.empty() || c == ".") continue;
    // A ".." is kept when nothing is left to cancel in a relative path: "a/../../b" becomes
    // "../b". Under a root it is dropped instead, so "/../a" becomes "/a".
    if (c != ".." || (initial == 0 && comps.empty()) || (!comps.empty() && comps.back() == ".."))
      comps.push_back(c);
    else if (!comps.empty())
      comps.pop_back();
  }
  std::string out = std::string(initial, '/') + join(comps);
  return out.empty() ? "." : out;
}

std::string relpath(const std::string& path, const std::string& start, const std::string& cwd) {
  if (path.empty()) throw std::invalid_argument("no path specified");
  auto absolute = [&cwd](const std::string& p) {
    if (!p.empty() && p[0] == '/') return normpath(p);
    std::string j = cwd;
    // Joining comes before normalising so that ".." can climb into cwd: "../x" under "/w" gives
    // "/x".
    if (j.empty() || j.back() != '/') j.push_back('/');
    return normpath(j + p);
  };
  std::vector<std::string> s, t;
  // Dropping empty components also removes the root, so "/a" and "//a" compare equal.
  for (std::string& c : split(absolute(start.empty() ? "." : start)))
    if (!c.empty()) s.push_back(std::move(c));
  for (std::string& c : split(absolute(path)))
    if (!c.empty()) t.push_back(std::move(c));
  size_t i = 0;
  while (i < s.size() && i < t.size() && s[i] == t[i]) ++i;
  // One ".." for each component of start past the common prefix: from "/d/out" to "/d/img/a.png"
  // the prefix is "d", giving "../img/a.png".
  std::vector<std::string> rel(s.size() - i, "..");
  rel.insert(rel.end(), t.begin() + static_cast<std::ptrdiff_t>(i), t.end());
  if (rel.empty()) return ".";
  return join(rel);
}

}  // namespace labelme
}  // namespace kd
