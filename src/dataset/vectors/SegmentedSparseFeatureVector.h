#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "dataset/vectors/SegmentedFeatureVector.h"

namespace kestrin::dataset {

// Segments side by side in one sparse space: a feature's output index is its
// segment's offset plus its local index. Repeated indices are kept.
class SegmentedSparseFeatureVector final : public SegmentedFeatureVector {
 public:
  explicit SegmentedSparseFeatureVector(bool store_segment_feature_map)
      : SegmentedFeatureVector(store_segment_feature_map) {}

  void addFeatureSegment(uint32_t dim) final;

  std::unordered_map<uint32_t, float> entries() const final {
    return sumByIndex(_indices, _values);
  }

  bool empty() const final { return _indices.empty(); }

  void addSparseFeatureToSegment(uint32_t index, float value) final;

  void addDenseFeatureToSegment(float value) final;

  VornVector toVornVector() const final { return VornVector::makeSparseVector(_indices, _values); }

 private:
  uint32_t segmentDim() const { return _end_offset - _segment_offset; }

  void add(uint32_t index, float value);

  bool _sparse_added = false;
  uint32_t _num_segments = 0;
  uint32_t _dense_added = 0;
  uint32_t _end_offset = 0;
  uint32_t _segment_offset = 0;
  std::vector<uint32_t> _indices;
  std::vector<float> _values;
};

}  // namespace kestrin::dataset
