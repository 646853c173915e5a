// Number texts of LabelMe files (plain C++).
#pragma once
#include <string>

namespace kd {
namespace labelme {

// "score=" text of a score: four decimals, correctly rounded; "nan", "inf"
// and "-inf" for the non-finite values (as format(x, ".4f") writes them).
std::string score_text(double score);

}  // namespace labelme
}  // namespace kd
