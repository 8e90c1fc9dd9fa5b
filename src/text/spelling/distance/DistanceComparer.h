#pragma once

#include <cstdint>
#include <string_view>

#include "text/spelling/distance/DamerauOSA.h"
#include "text/spelling/distance/DistanceAlgorithm.h"
#include "text/spelling/distance/Levenshtein.h"

namespace kestrin {

// The bounded distance of one selected algorithm, in whole numbers. Each
// lookup builds its own, so concurrent lookups share no work arrays.
class DistanceComparer {
 public:
  // Throws std::invalid_argument "Unknown distance algorithm." for a value
  // other than the two algorithms.
  explicit DistanceComparer(int32_t algorithm);

  DistanceComparer(const DistanceComparer&) = delete;
  DistanceComparer& operator=(const DistanceComparer&) = delete;

  // The distance when it is at most maxDistance, else -1.
  int32_t compare(std::string_view string1, std::string_view string2, int32_t maxDistance);

  DistanceAlgorithm algorithm() const { return _algorithm; }

 private:
  DistanceAlgorithm _algorithm;
  DamerauOSA _damerauOSA;
  Levenshtein _levenshtein;
  IDistance* _selected;
};

}  // namespace kestrin
