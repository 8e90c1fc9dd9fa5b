#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dataset/blocks/Block.h"

namespace kestrin::dataset {

// A block whose column holds one category, or several separated by the
// delimiter (split as one CSV line, so quotes may hold it); each category is
// handed to the derived block, which decides the features it lights up.
class CategoricalBlock : public Block {
 public:
  uint32_t featureDim() const final { return _dim; }

  bool isDense() const final { return false; }

  // Names the feature through categoryName with the column's whole text.
  Explanation explainFeature(uint32_t index_within_block, const ColumnarInputSample& row) final;

  void writeSegment(const ColumnarInputSample& row, SegmentedFeatureVector& vector) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&_col}; }

  virtual std::string categoryName(uint32_t index_within_block, std::string_view category) = 0;

  virtual void addCategory(std::string_view category, uint32_t num_categories_in_row,
                           SegmentedFeatureVector& vector) = 0;

  const ColumnIdentifier& column() const { return _col; }
  std::optional<char> delimiter() const { return _delimiter; }

 protected:
  CategoricalBlock(uint32_t dim, ColumnIdentifier col, std::optional<char> delimiter)
      : _dim(dim), _col(std::move(col)), _delimiter(delimiter) {}

  // Only the base part of a block about to be read.
  CategoricalBlock() = default;

  // 1, or 1 / (categories in the row) in double precision when normalising.
  static float categoryWeight(bool normalize, uint32_t num_categories_in_row) {
    return normalize ? static_cast<float>(1.0 / num_categories_in_row) : 1.0F;
  }

  // dim, col, then the delimiter as an optional char.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  uint32_t _dim = 0;

 private:
  friend class cereal::access;

  ColumnIdentifier _col;
  std::optional<char> _delimiter;
};

}  // namespace kestrin::dataset
