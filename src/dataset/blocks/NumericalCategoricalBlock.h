#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dataset/blocks/CategoricalBlock.h"

namespace kestrin::dataset {

// Categories written as integer ids below `dim` (the number of classes),
// read as strtoul reads them and cut to 32 bits; an id lights its own
// feature, with weight 1, or 1 / (categories in the row) when normalised.
class NumericalCategoricalBlock final : public CategoricalBlock {
 public:
  NumericalCategoricalBlock(uint32_t n_classes, ColumnIdentifier col,
                            std::optional<char> delimiter = std::nullopt,
                            bool normalize_categories = false)
      : CategoricalBlock(n_classes, std::move(col), delimiter),
        _normalize_categories(normalize_categories) {}

  std::string categoryName(uint32_t index_within_block, std::string_view category) final;

  void addCategory(std::string_view category, uint32_t num_categories_in_row,
                   SegmentedFeatureVector& vector) final;

 private:
  friend class cereal::access;

  NumericalCategoricalBlock() = default;

  // The categorical part, then normalize_categories.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  bool _normalize_categories = false;
};

}  // namespace kestrin::dataset
