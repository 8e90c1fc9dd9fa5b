/*
 * Writes one parsed cell as a single feature, dense or sparse according to the flag given at
 * construction, and throws when asked to explain it.
 */
#include "dataset/blocks/MockBlock.h"

#include <stdexcept>

#include "utils/parsing/NumberParsing.h"

namespace kestrin::dataset {

Explanation MockBlock::explainFeature(uint32_t /* index_within_block */,
                                      const ColumnarInputSample& /* row */) {
  throw std::invalid_argument("Explain feature is not yet implemented in mock block!");
}

void MockBlock::writeSegment(const ColumnarInputSample& row, SegmentedFeatureVector& vector) {
  const float value = util::readFloatPrefix(row.column(_col)).value_or(0);
  if (_dense) {
    vector.addDenseFeatureToSegment(value);
  } else {
    // Index 0 is the only one inside a segment of width 1.
    vector.addSparseFeatureToSegment(0, value);
  }
}

}  // namespace kestrin::dataset
