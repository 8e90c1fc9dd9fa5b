#pragma once

#include <cstdint>
#include <string>

namespace kestrin {

// A text cut into words: the parts as found, their corrections, the edits
// and inserted spaces they cost, and the sum of the parts' log10
// probabilities.
struct Composition {
  std::string segmentedString;
  std::string correctedString;
  int32_t distanceSum = 0;
  double probabilityLogSum = 0.0;
};

}  // namespace kestrin
