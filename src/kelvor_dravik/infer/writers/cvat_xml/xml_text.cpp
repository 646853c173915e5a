#include "xml_text.h"

#include <cstdio>

namespace kd {
namespace cvat {

void append_escaped(std::string& out, std::string_view s) {
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        if (c < 0x20) out += "\xEF\xBF\xBD";
        else out.push_back(ch);
    }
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
