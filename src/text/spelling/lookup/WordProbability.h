#pragma once

#include <cmath>
#include <cstdint>

namespace kestrin::word_probability {

// The fixed total count that turns a word's count into its probability in
// compound lookup and word segmentation; every division by it is a
// multiplication by its inverse, in the order the estimates were defined.
inline constexpr double kTotalCount = 1024908267229.0;
inline constexpr double kInverseTotal = 1.0 / kTotalCount;

// A count estimate truncated toward zero, held within the int64 range.
inline int64_t truncatedCount(double estimate) {
  if (!(estimate > -9.2233720368547758e18)) {
    return std::isnan(estimate) ? 0 : INT64_MIN;
  }
  if (estimate >= 9.2233720368547758e18) {
    return INT64_MAX;
  }
  return static_cast<int64_t>(estimate);
}

}  // namespace kestrin::word_probability
