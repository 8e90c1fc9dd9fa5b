/*
 * Turns the text of one column into categories and leaves their meaning to the derived block.
 * Writing splits the cell when a delimiter is set and hands each piece to addCategory. Explaining
 * does not split, so categoryName gets a cell such as "a,b" whole.
 */
#include "archive/BinaryArchives.h"

#include "dataset/blocks/CategoricalBlock.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/optional.hpp>

#include "dataset/CsvParser.h"

namespace kestrin::dataset {

Explanation CategoricalBlock::explainFeature(uint32_t index_within_block,
                                             const ColumnarInputSample& row) {
  const std::string text = row.column(_col);
  return {_col, categoryName(index_within_block, text)};
}

void CategoricalBlock::writeSegment(const ColumnarInputSample& row,
                                    SegmentedFeatureVector& vector) {
  const std::string text = row.column(_col);
  if (!_delimiter) {
    addCategory(text, 1, vector);
    return;
  }
  const std::vector<std::string> categories = parseCsvLine(text, *_delimiter);
  // Taken before the loop so that each category of the row sees the same count: with 4 categories,
  // a normalising block gives each 1 / 4 = 0.25.
  const auto count = static_cast<uint32_t>(categories.size());
  for (const std::string& category : categories) {
    addCategory(category, count, vector);
  }
}

template <class Archive>
void CategoricalBlock::save(Archive& archive) const {
  archive(cereal::base_class<Block>(this), _dim, _col, _delimiter);
}

template <class Archive>
void CategoricalBlock::load(Archive& archive) {
  archive(cereal::base_class<Block>(this), _dim, _col, _delimiter);
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(CategoricalBlock)

}  // namespace kestrin::dataset
