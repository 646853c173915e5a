#include "xml_text.h"

#include <cstdio>

namespace kd {
namespace cvat {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when the
// bytes there are not one (a stray continuation byte, an overlong form, a
// truncated sequence or a value beyond U+10FFFF).  An encoded surrogate (a
// lone one kept by the text conversion) is a sequence: one replacement.
// `cp` receives the character.
size_t utf8_sequence(std::string_view s, size_t i, char32_t& cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF) return 0;
  return n;
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = utf8_sequence(s, i, cp);
    if (n == 0) {  // not a character: one replacement per byte
      out += kReplacement;
      ++i;
      continue;
    }
    if (n > 1) {
      // Surrogates, U+FFFE and U+FFFF are no XML characters either.
      if (cp == 0xFFFE || cp == 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF)) out += kReplacement;
      else out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        if (cp < 0x20) out += kReplacement;
        else out.push_back(s[i]);
    }
    ++i;
  }
}

void append_point(std::string& out, double x, double y) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.2f,%.2f", x, y);
  out += buf;
}

std::string hex_colour(int r, int g, int b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r & 255, g & 255, b & 255);
  return buf;
}

}  // namespace cvat
}  // namespace kd
