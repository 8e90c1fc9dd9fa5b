#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "dataset/vectors/SegmentedFeatureVector.h"

namespace kestrin::dataset {

// Hashes every feature, with its segment's id, into a fixed range. Colliding
// features are kept side by side, not merged.
class HashedSegmentedFeatureVector final : public SegmentedFeatureVector {
 public:
  // Refuses a range of 0.
  HashedSegmentedFeatureVector(bool store_segment_feature_map, uint32_t hash_range);

  // The dimension is not used: every segment shares the range.
  void addFeatureSegment(uint32_t dim) final;

  std::unordered_map<uint32_t, float> entries() const final {
    return sumByIndex(_indices, _values);
  }

  bool empty() const final { return _indices.empty(); }

  void addSparseFeatureToSegment(uint32_t index, float value) final;

  // Dense features are hashed by their position in the segment, unbounded.
  void addDenseFeatureToSegment(float value) final;

  VornVector toVornVector() const final { return VornVector::makeSparseVector(_indices, _values); }

 private:
  void add(uint32_t index, float value);

  uint32_t _hash_range;
  bool _sparse_added = false;
  uint32_t _dense_added = 0;
  // The current segment's id; the first segment is 1.
  uint32_t _segment_id = 0;
  std::vector<uint32_t> _indices;
  std::vector<float> _values;
};

}  // namespace kestrin::dataset
