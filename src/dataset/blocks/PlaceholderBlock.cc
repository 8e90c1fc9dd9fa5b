/*
 * Keeps the name, width, density and column of a block that writes no features, so that its place
 * in a block list survives loading and saving. Asking it for an explanation throws an error that
 * starts with the stored name.
 */
#include "archive/BinaryArchives.h"

#include "dataset/blocks/PlaceholderBlock.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/string.hpp>

#include <stdexcept>

namespace kestrin::dataset {

Explanation PlaceholderBlock::explainFeature(uint32_t /* index_within_block */,
                                             const ColumnarInputSample& /* row */) {
  throw std::runtime_error(_name + " currently does not support RCA.");
}

template <class Archive>
void PlaceholderBlock::save(Archive& archive) const {
  archive(cereal::base_class<Block>(this), _name, _dim, _dense, _column);
}

template <class Archive>
void PlaceholderBlock::load(Archive& archive) {
  // The order must match save, since a binary archive holds no field names.
  archive(cereal::base_class<Block>(this), _name, _dim, _dense, _column);
}

}  // namespace kestrin::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::PlaceholderBlock,
                               "kestrin::dataset::PlaceholderBlock")
