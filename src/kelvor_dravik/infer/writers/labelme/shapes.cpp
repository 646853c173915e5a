/*
 * Formats a score, handling NaN and infinities before snprintf sees them.
 */
#include "shapes.h"

#include <cmath>
#include <cstdio>

namespace kd {
namespace labelme {

std::string score_text(double score) {
  if (std::isnan(score)) return "score=nan";
  if (std::isinf(score)) return score > 0 ? "score=inf" : "score=-inf";
  // The largest double prints 309 integer digits, so 400 bytes avoid truncation.
  char buf[400];
  std::snprintf(buf, sizeof buf, "score=%.4f", score);
  return buf;
}

}  // namespace labelme
}  // namespace kd
