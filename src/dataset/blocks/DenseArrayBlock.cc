/*
 * Copies a run of neighbouring columns into dense features, one value for each column, and
 * explains a feature by the value in its column. Both paths find a column by adding an offset to
 * the number of the start column, and both parse it through cellValue.
 */
#include "archive/BinaryArchives.h"

#include "dataset/blocks/DenseArrayBlock.h"

#include <cereal/types/base_class.hpp>

#include <cmath>
#include <string>

#include "utils/parsing/NumberParsing.h"

namespace kestrin::dataset {
namespace {

// strtof's value: 0 without a number, infinity beyond the float range.
float cellValue(const ColumnarInputSample& row, uint32_t column) {
  const std::string text = row.column(ColumnIdentifier(column));
  if (auto value = util::readFloatPrefix(text)) {
    return *value;
  }
  return 0;
}

}  // namespace

Explanation DenseArrayBlock::explainFeature(uint32_t index_within_block,
                                            const ColumnarInputSample& row) {
  // Built without the identifier, because its name belongs to the start column only; column_name
  // therefore stays empty.
  Explanation explanation;
  explanation.column_number = _start_col.number() + index_within_block;
  explanation.keyword = std::to_string(cellValue(row, explanation.column_number));
  return explanation;
}

void DenseArrayBlock::writeSegment(const ColumnarInputSample& row, SegmentedFeatureVector& vector) {
  const uint32_t first = _start_col.number();
  for (uint32_t i = first; i < first + _dim; i++) {
    const float value = cellValue(row, i);
    // Dense features carry no index, so a bad cell must still add a value; skipping it would shift
    // the columns after it. An infinite cell is written as 0 here, while explainFeature shows the
    // parsed value.
    vector.addDenseFeatureToSegment(std::isfinite(value) ? value : 0.0F);
  }
}

template <class Archive>
void DenseArrayBlock::save(Archive& archive) const {
  archive(cereal::base_class<Block>(this), _start_col, _dim);
}

template <class Archive>
void DenseArrayBlock::load(Archive& archive) {
  archive(cereal::base_class<Block>(this), _start_col, _dim);
}

}  // namespace kestrin::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::DenseArrayBlock,
                               "kestrin::dataset::DenseArrayBlock")
