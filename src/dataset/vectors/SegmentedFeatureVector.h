#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "dataset/vectors/SegmentFeature.h"
#include "vector/VornVector.h"

namespace kestrin::dataset {

// Collects the features the blocks of one group write for one row and turns
// them into one VornVector. Each block opens its segment with
// addFeatureSegment and adds features with indices local to it; the kind of
// vector places them in the output space. A vector belongs to one row and
// one thread. Every failing call throws std::invalid_argument and leaves the
// vector as it was.
class SegmentedFeatureVector {
 public:
  explicit SegmentedFeatureVector(bool store_segment_feature_map)
      : _store_segment_feature_map(store_segment_feature_map) {}

  virtual void addFeatureSegment(uint32_t dim) = 0;

  // Every output index with the sum of the values added at it.
  virtual std::unordered_map<uint32_t, float> entries() const = 0;

  virtual SegmentFeatureMap segmentFeatureMap() const { return _segment_feature_map; }

  // Nothing was added yet.
  virtual bool empty() const = 0;

  virtual void addSparseFeatureToSegment(uint32_t index, float value) = 0;

  // The next dense feature of the current segment.
  virtual void addDenseFeatureToSegment(float value) = 0;

  virtual VornVector toVornVector() const = 0;

  virtual ~SegmentedFeatureVector() = default;

  // Fails unless the vector was made to keep the map.
  SegmentFeatureMap getSegmentFeatureMap() const;

 protected:
  // Keeps the first origin of an output index, when the map is kept.
  void recordOrigin(uint32_t output_index, uint32_t segment_idx, uint32_t feature_idx);

  static std::unordered_map<uint32_t, float> sumByIndex(const std::vector<uint32_t>& indices,
                                                        const std::vector<float>& values);

 private:
  bool _store_segment_feature_map;
  SegmentFeatureMap _segment_feature_map;
};

using SegmentedFeatureVectorPtr = std::shared_ptr<SegmentedFeatureVector>;

}  // namespace kestrin::dataset
