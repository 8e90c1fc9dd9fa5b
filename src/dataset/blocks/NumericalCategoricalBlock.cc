/*
 * Treats each category as an integer class id and sets the sparse feature with that index. The
 * base class splits the cell and supplies the number of categories, which matters only when
 * weights are normalised. An id outside the block's width throws.
 */
#include "archive/BinaryArchives.h"

#include "dataset/blocks/NumericalCategoricalBlock.h"

#include <cereal/types/base_class.hpp>

#include <stdexcept>

#include "utils/parsing/NumberParsing.h"

namespace kestrin::dataset {

std::string NumericalCategoricalBlock::categoryName(uint32_t index_within_block,
                                                    std::string_view /* category */) {
  // The index is itself the class id, so the cell's text is not needed.
  return std::to_string(index_within_block);
}

void NumericalCategoricalBlock::addCategory(std::string_view category,
                                            uint32_t num_categories_in_row,
                                            SegmentedFeatureVector& vector) {
  const auto id = static_cast<uint32_t>(util::parseUnsignedPrefix(std::string(category)));
  // Keeps the index inside this block's segment. With several ids in a row, those before the bad
  // one have already been added when this throws.
  if (id >= _dim) {
    throw std::invalid_argument("Received label " + std::to_string(id) +
                                " larger than or equal to n_classes");
  }
  vector.addSparseFeatureToSegment(id,
                                   categoryWeight(_normalize_categories, num_categories_in_row));
}

template <class Archive>
void NumericalCategoricalBlock::save(Archive& archive) const {
  archive(cereal::base_class<CategoricalBlock>(this), _normalize_categories);
}

template <class Archive>
void NumericalCategoricalBlock::load(Archive& archive) {
  archive(cereal::base_class<CategoricalBlock>(this), _normalize_categories);
}

}  // namespace kestrin::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::NumericalCategoricalBlock,
                               "kestrin::dataset::NumericalCategoricalBlock")
