#pragma once

#include <cstdint>
#include <unordered_map>

namespace kestrin::dataset {

// Where one output feature came from: the segment (the block's position in
// its group) and the index the block gave within it.
struct SegmentFeature {
  uint32_t segment_idx;
  uint32_t feature_idx;

  bool operator==(const SegmentFeature& other) const = default;
};

// Output index to the first feature that reached it.
using SegmentFeatureMap = std::unordered_map<uint32_t, SegmentFeature>;

}  // namespace kestrin::dataset
