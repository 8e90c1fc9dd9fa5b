/*
 * Places features in a fixed range by hashing their local index together with the segment's id.
 * Opening a segment advances the id and resets the sparse and dense state; both add methods then
 * go through add, which appends to the parallel index and value lists and records the origin.
 */
#include "dataset/vectors/HashedSegmentedFeatureVector.h"

#include <stdexcept>

#include "hashing/HashCombine.h"
#include "utils/parsing/Validation.h"

namespace kestrin::dataset {

HashedSegmentedFeatureVector::HashedSegmentedFeatureVector(bool store_segment_feature_map,
                                                           uint32_t hash_range)
    : SegmentedFeatureVector(store_segment_feature_map), _hash_range(hash_range) {
  // The range is the divisor in add, so it cannot be 0.
  util::validateGreaterThanZero(hash_range, "hash_range");
}

void HashedSegmentedFeatureVector::addFeatureSegment(uint32_t /* dim */) {
  _sparse_added = false;
  _dense_added = 0;
  _segment_id++;
}

void HashedSegmentedFeatureVector::addSparseFeatureToSegment(uint32_t index, float value) {
  if (_dense_added != 0) {
    throw std::invalid_argument(
        "[HashedSegmentedFeatureVector::addSparseFeatureToSegment] A block cannot add both dense "
        "and sparse features.");
  }
  add(index, value);
  _sparse_added = true;
}

void HashedSegmentedFeatureVector::addDenseFeatureToSegment(float value) {
  if (_sparse_added) {
    // Dense positions and sparse indices share one hash input, so mixing them would make dense
    // position 0 and sparse index 0 collide.
    throw std::invalid_argument(
        "[HashedSegmentedFeatureVector::addDenseFeatureToSegment] A block cannot add both dense "
        "and sparse features.");
  }
  add(_dense_added, value);
  _dense_added++;
}

void HashedSegmentedFeatureVector::add(uint32_t index, float value) {
  const uint32_t hashed = hashing::combineHashes(index, _segment_id) % _hash_range;
  _indices.push_back(hashed);
  _values.push_back(value);
  // Segment ids start at 1 but origins count from 0: the first segment hashes with 1 and is
  // recorded as 0.
  recordOrigin(hashed, _segment_id - 1, index);
}

}  // namespace kestrin::dataset
