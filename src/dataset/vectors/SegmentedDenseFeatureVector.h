#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "dataset/vectors/SegmentedFeatureVector.h"

namespace kestrin::dataset {

// Dense segments side by side: the output index of a value is its position.
// Each segment must be complete before the next one opens.
class SegmentedDenseFeatureVector final : public SegmentedFeatureVector {
 public:
  explicit SegmentedDenseFeatureVector(bool store_segment_feature_map)
      : SegmentedFeatureVector(store_segment_feature_map) {}

  // A segment the machine cannot hold beside the ones before is refused
  // naming "dim".
  void addFeatureSegment(uint32_t dim) final;

  // What addFeatureSegment(dim) allocates: the memory check's count.
  uint64_t segmentBytes(uint32_t dim) const {
    return (_values.size() + uint64_t{dim}) * sizeof(float);
  }

  std::unordered_map<uint32_t, float> entries() const final;

  bool empty() const final { return _values.empty(); }

  // Always fails.
  void addSparseFeatureToSegment(uint32_t index, float value) final;

  void addDenseFeatureToSegment(float value) final;

  VornVector toVornVector() const final { return VornVector::makeDenseVector(_values); }

 private:
  uint32_t _num_segments = 0;
  uint32_t _current_dim = 0;
  uint32_t _dense_added = 0;
  std::vector<float> _values;
};

}  // namespace kestrin::dataset
