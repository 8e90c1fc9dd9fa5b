/*
 * Supplies the origin tracking and summing that the concrete vectors share; they call recordOrigin
 * as they add each feature.
 */
#include "dataset/vectors/SegmentedFeatureVector.h"

#include <stdexcept>

namespace kestrin::dataset {

SegmentFeatureMap SegmentedFeatureVector::getSegmentFeatureMap() const {
  if (!_store_segment_feature_map) {
    throw std::invalid_argument(
        "[SegmentedFeatureVector::getSegmentFeatureMap] Attempted to get segment feature map "
        "when store_segment_feature_map is false.");
  }
  // Goes through the virtual method, so a derived class can supply its own map.
  return segmentFeatureMap();
}

void SegmentedFeatureVector::recordOrigin(uint32_t output_index, uint32_t segment_idx,
                                          uint32_t feature_idx) {
  if (_store_segment_feature_map) {
    // try_emplace leaves an existing entry alone, so later collisions do not replace it.
    _segment_feature_map.try_emplace(output_index, SegmentFeature{segment_idx, feature_idx});
  }
}

std::unordered_map<uint32_t, float> SegmentedFeatureVector::sumByIndex(
    const std::vector<uint32_t>& indices, const std::vector<float>& values) {
  std::unordered_map<uint32_t, float> sums;
  for (size_t i = 0; i < indices.size(); i++) {
    // A new index starts at 0: indices 4, 7, 4 with values 1, 2, 3 give 4 for index 4 and 2 for
    // index 7.
    sums[indices[i]] += values[i];
  }
  return sums;
}

}  // namespace kestrin::dataset
