/*
 * Maps each segment's local indices into its own slice of one sparse space. addFeatureSegment
 * moves the slice forward, the two add methods check kind and width, and add shifts the index and
 * appends it to the parallel lists.
 */
#include "dataset/vectors/SegmentedSparseFeatureVector.h"

#include <stdexcept>
#include <string>

namespace kestrin::dataset {

namespace {

std::string bothKindsMessage(const char* operation) {
  return std::string("[SegmentedSparseFeatureVector::") + operation +
         "] A block cannot add both dense and sparse features.";
}

}  // namespace

void SegmentedSparseFeatureVector::addFeatureSegment(uint32_t dim) {
  _num_segments++;
  // The new slice starts where the last one ended, so this must precede the change to _end_offset.
  // Dims 3 and 4 give slices 0 to 2 and 3 to 6.
  _segment_offset = _end_offset;
  _end_offset += dim;
  _sparse_added = false;
  _dense_added = 0;
}

void SegmentedSparseFeatureVector::addSparseFeatureToSegment(uint32_t index, float value) {
  if (_dense_added != 0) {
    throw std::invalid_argument(bothKindsMessage("addSparseFeatureToSegment"));
  }
  // Compared with the segment's width rather than after adding the offset,
  // so a huge index cannot wrap around into an earlier segment.
  if (index >= segmentDim()) {
    throw std::invalid_argument(
        "[SegmentedSparseFeatureVector::addSparseFeatureToSegment] Setting value at index = " +
        std::to_string(index) + " of vector segment with dim = " + std::to_string(segmentDim()));
  }
  add(index, value);
  // Set only after the checks, so a refused feature does not fix the segment's kind.
  _sparse_added = true;
}

void SegmentedSparseFeatureVector::addDenseFeatureToSegment(float value) {
  if (_sparse_added) {
    throw std::invalid_argument(bothKindsMessage("addDenseFeatureToSegment"));
  }
  if (_dense_added >= segmentDim()) {
    throw std::invalid_argument(
        "[SegmentedSparseFeatureVector::addDenseFeatureToSegment] Adding " +
        std::to_string(_dense_added + 1) +
        "-th dense feature to vector segment with dim = " + std::to_string(segmentDim()));
  }
  add(_dense_added, value);
  _dense_added++;
}

void SegmentedSparseFeatureVector::add(uint32_t index, float value) {
  // Local index 2 in a segment at offset 3 becomes 5, while the origin keeps the 2.
  const uint32_t output_index = _segment_offset + index;
  _indices.push_back(output_index);
  _values.push_back(value);
  recordOrigin(output_index, _num_segments - 1, index);
}

}  // namespace kestrin::dataset
