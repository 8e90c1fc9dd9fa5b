/*
 * Looks up each category of a column in a shared table of precomputed vectors and lets the table
 * write the match into the segment. The base class splits the cell and calls addCategory for each
 * piece. The number of categories in the row is ignored, so vectors are not scaled by it.
 */
#include "archive/BinaryArchives.h"

#include "dataset/blocks/MetadataCategoricalBlock.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>

#include <utility>

#include "utils/parsing/Validation.h"

namespace kestrin::dataset {

MetadataCategoricalBlock::MetadataCategoricalBlock(uint32_t dim, ColumnIdentifier col,
                                                   std::optional<char> delimiter,
                                                   PreprocessedVectorsPtr metadata)
    : CategoricalBlock(dim, std::move(col), delimiter),
      _metadata(util::requireNonNull(std::move(metadata),
                                     "A metadata block needs a table of precomputed vectors.")) {}

std::string MetadataCategoricalBlock::categoryName(uint32_t /* index_within_block */,
                                                   std::string_view category) {
  // The base class passes the unsplit cell, so a row holding "a,b" is described as one class
  // 'a,b'.
  return "Metadata for the class '" + std::string(category) + "'";
}

void MetadataCategoricalBlock::addCategory(std::string_view category,
                                           uint32_t /* num_categories_in_row */,
                                           SegmentedFeatureVector& vector) {
  _metadata->addVectorToSegment(std::string(category), vector);
}

template <class Archive>
void MetadataCategoricalBlock::save(Archive& archive) const {
  archive(cereal::base_class<CategoricalBlock>(this), _metadata);
}

template <class Archive>
void MetadataCategoricalBlock::load(Archive& archive) {
  // Read into a local first, so that _metadata is assigned only after the null check; the base
  // part has already been replaced if the check throws.
  PreprocessedVectorsPtr metadata;
  archive(cereal::base_class<CategoricalBlock>(this), metadata);
  _metadata = util::requireNonNull(std::move(metadata),
                                   "Corrupt archive: a metadata block has no precomputed vectors.");
}

}  // namespace kestrin::dataset

// cereal stores this string to identify the type behind a base pointer, so changing it makes
// existing archives unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::MetadataCategoricalBlock,
                               "kestrin::dataset::MetadataCategoricalBlock")
