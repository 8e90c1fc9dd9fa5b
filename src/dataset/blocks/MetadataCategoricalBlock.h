#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dataset/blocks/CategoricalBlock.h"
#include "dataset/vectors/PreprocessedVectors.h"

namespace kestrin::dataset {

// Each category is a key into a shared table of precomputed vectors; the
// key's vector is copied into the segment, an unknown key adds nothing.
class MetadataCategoricalBlock final : public CategoricalBlock {
 public:
  // Refuses a null table.
  MetadataCategoricalBlock(uint32_t dim, ColumnIdentifier col, std::optional<char> delimiter,
                           PreprocessedVectorsPtr metadata);

  std::string categoryName(uint32_t index_within_block, std::string_view category) final;

  void addCategory(std::string_view category, uint32_t num_categories_in_row,
                   SegmentedFeatureVector& vector) final;

  const PreprocessedVectorsPtr& metadata() const { return _metadata; }

 private:
  friend class cereal::access;

  MetadataCategoricalBlock() = default;

  // The categorical part, then the table as a tracked shared pointer;
  // reading refuses a null table.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  PreprocessedVectorsPtr _metadata;
};

}  // namespace kestrin::dataset
