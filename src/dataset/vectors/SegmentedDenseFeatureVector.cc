/*
 * Lays dense segments end to end in one value list. addFeatureSegment sets the width of the open
 * segment, and addDenseFeatureToSegment fills it in order, counting in _dense_added; that count
 * guards against both overfilling and opening the next segment early.
 */
#include "dataset/vectors/SegmentedDenseFeatureVector.h"

#include <stdexcept>
#include <string>

#include "utils/parsing/Validation.h"

namespace kestrin::dataset {

void SegmentedDenseFeatureVector::addFeatureSegment(uint32_t dim) {
  // A segment of dim 3 with only 2 values fails here, when the next one is opened.
  if (_current_dim > _dense_added) {
    throw std::invalid_argument(
        "[SegmentedDenseFeatureVector::addFeatureSegment] Adding vector segment before "
        "completing previous segment. Previous segment expected to have dim = " +
        std::to_string(_current_dim) + " but only " + std::to_string(_dense_added) +
        " dense features were added.");
  }
  // A block's dimension is its caller's option, not the values a row holds.
  util::checkedArrayBytes({segmentBytes(dim)}, 1, "dim");
  // Reserving before the counters change means a failed allocation leaves the open segment's state
  // intact.
  _values.reserve(_values.size() + dim);
  _current_dim = dim;
  _dense_added = 0;
  _num_segments++;
}

std::unordered_map<uint32_t, float> SegmentedDenseFeatureVector::entries() const {
  std::unordered_map<uint32_t, float> entries;
  for (uint32_t i = 0; i < _values.size(); i++) {
    entries[i] = _values[i];
  }
  return entries;
}

void SegmentedDenseFeatureVector::addSparseFeatureToSegment(uint32_t /* index */,
                                                            float /* value */) {
  throw std::invalid_argument(
      "[SegmentedDenseFeatureVector::addSparseFeatureToSegment] SegmentedDenseFeatureVector does "
      "not accept sparse features.");
}

void SegmentedDenseFeatureVector::addDenseFeatureToSegment(float value) {
  // Before the first segment the width is 0, so this also refuses a value with no segment open and
  // keeps _num_segments - 1 from wrapping.
  if (_dense_added >= _current_dim) {
    throw std::invalid_argument(
        "[SegmentedDenseFeatureVector::addDenseFeatureToSegment] Adding " +
        std::to_string(_dense_added + 1) +
        "-th dense feature to vector segment with dim = " + std::to_string(_current_dim));
  }
  // Taken before the push. After a segment of 2, the second value of the next one gets output
  // index 3, with origin segment 1, feature 1.
  const auto output_index = static_cast<uint32_t>(_values.size());
  _values.push_back(value);
  recordOrigin(output_index, _num_segments - 1, _dense_added);
  _dense_added++;
}

}  // namespace kestrin::dataset
