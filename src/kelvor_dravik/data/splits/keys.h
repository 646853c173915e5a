// The file-name rules of the grouping heuristic, on runs of code points of
// one width (1, 2 or 4 bytes each).  Plain C++: results are code-point ranges
// of the input.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kd::splits {

struct Span {
  size_t begin = 0, end = 0;
  size_t size() const { return end - begin; }
};

// The last non-empty component, '/' and '\\' both separating; empty when
// there is none.
template <class CP>
Span base_name(const CP* s, size_t n) {
  size_t end = n;
  while (end > 0 && (s[end - 1] == '/' || s[end - 1] == '\\')) --end;
  size_t begin = end;
  while (begin > 0 && s[begin - 1] != '/' && s[begin - 1] != '\\') --begin;
  return Span{begin, end};
}

// ^(.*?)\.rf\. on the base name: the text before the first ".rf.", as long as
// it holds no line feed (the dot does not match one).  False when there is no
// such match or the prefix is empty.
template <class CP>
bool export_prefix(const CP* s, Span base, Span* out) {
  for (size_t i = base.begin; i + 4 <= base.end; ++i) {
    if (s[i] == '\n') return false;
    if (s[i] == '.' && s[i + 1] == 'r' && s[i + 2] == 'f' && s[i + 3] == '.') {
      if (i == base.begin) return false;
      *out = Span{base.begin, i};
      return true;
    }
  }
  return false;
}

// \d{4}-\d{2}-\d{2} searched anywhere, leftmost match.  `is_digit` decides for
// code points beyond ASCII (the expression engine's decimal-digit test).
template <class CP>
bool find_date(const CP* s, size_t n, bool (*is_digit)(uint32_t), Span* out) {
  auto digit = [&](size_t i) {
    const uint32_t c = static_cast<uint32_t>(s[i]);
    if (c < 128) return c >= '0' && c <= '9';
    return is_digit(c);
  };
  for (size_t i = 0; i + 10 <= n; ++i) {
    if (digit(i) && digit(i + 1) && digit(i + 2) && digit(i + 3) && s[i + 4] == '-' && digit(i + 5) &&
        digit(i + 6) && s[i + 7] == '-' && digit(i + 8) && digit(i + 9)) {
      *out = Span{i, i + 10};
      return true;
    }
  }
  return false;
}

// The base name without its last extension: the text from the last dot on,
// when that dot is neither the first nor the last character.
template <class CP>
Span stem(const CP* s, Span base) {
  for (size_t i = base.end; i > base.begin; --i) {
    if (s[i - 1] == '.') {
      const size_t dot = i - 1;
      if (dot > base.begin && dot + 1 < base.end) return Span{base.begin, dot};
      return base;
    }
  }
  return base;
}

}  // namespace kd::splits
