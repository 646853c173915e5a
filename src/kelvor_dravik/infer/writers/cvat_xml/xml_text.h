// XML text pieces of CVAT annotation files (plain C++).
#pragma once
#include <string>
#include <string_view>

namespace kd {
namespace cvat {

// Appends `s` (UTF-8) escaped for element text or a double-quoted attribute;
// characters XML 1.0 cannot hold (control characters other than tab, line
// feed and carriage return, U+FFFE, U+FFFF, lone surrogates and bytes that
// are no UTF-8) are written as U+FFFD, so the file always parses.
void append_escaped(std::string& out, std::string_view s);
// "x,y" with two decimals, CVAT's own point text.
void append_point(std::string& out, double x, double y);
// "#rrggbb".
std::string hex_colour(int r, int g, int b);

}  // namespace cvat
}  // namespace kd
