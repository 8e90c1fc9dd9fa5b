#pragma once

#include <cstdint>

namespace kestrin {

// The edit distance a spelling engine verifies candidates with; the values
// are stored in saved engines.
enum DistanceAlgorithm : int32_t {
  LevenshteinDistance = 0,
  DamerauOSADistance = 1,
};

}  // namespace kestrin
