#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dataset/blocks/Block.h"

namespace kestrin::dataset {

enum class TabularDataType : uint32_t { Numeric = 0, Categorical = 1 };

// One input column of a tabular hash block: a categorical column is hashed,
// a numeric one cut into bins.
struct TabularColumn {
  // bin_size = (max - min) / num_bins, in double precision.
  static TabularColumn Numeric(ColumnIdentifier identifier, std::pair<double, double> range,
                               uint32_t num_bins);
  static TabularColumn Categorical(ColumnIdentifier identifier);

  ColumnIdentifier identifier;
  TabularDataType type = TabularDataType::Categorical;
  std::optional<std::pair<double, double>> range;
  std::optional<uint32_t> num_bins;
  std::optional<double> bin_size;

  // identifier, type, range, num_bins, then bin_size.
  template <class Archive>
  void serialize(Archive& archive);
};

// A group of tabular columns in one block: each non-empty cell becomes a
// token salted by its column, so equal values of different columns differ;
// the tokens, or with pair-grams every pair of them, reduced modulo
// output_range, are written as (index, count) pairs. The salts are the
// outputs of an MT19937 seeded with 2948, one per column in list order, so
// blocks over one column list hash alike.
class TabularHashFeatures final : public Block {
 public:
  // Refuses an output_range of 0.
  TabularHashFeatures(const std::vector<TabularColumn>& columns, uint32_t output_range,
                      bool with_pairgrams);

  uint32_t featureDim() const final { return _output_range; }

  bool isDense() const final { return false; }

  // The feature's column (or pair of columns, joined by ",") by name, with
  // its cell text (or texts); the columns need names.
  Explanation explainFeature(uint32_t index_within_block, const ColumnarInputSample& row) final;

  void writeSegment(const ColumnarInputSample& row, SegmentedFeatureVector& vector) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final;

  const std::vector<std::pair<TabularColumn, uint32_t>>& columns() const { return _columns; }

 private:
  friend class cereal::access;

  TabularHashFeatures() = default;

  // The columns with their salts, output_range, then with_pairgrams;
  // reading refuses an output_range of 0.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  // A feature index with the positions in `_columns` of its pair's columns.
  struct Feature {
    uint32_t index;
    size_t first;
    size_t second;
  };

  // The row's features in the order of the tokens (and of their pairs), and
  // the cells read.
  std::vector<Feature> features(const ColumnarInputSample& row,
                                std::vector<std::string>& cells) const;

  std::vector<std::pair<TabularColumn, uint32_t>> _columns;
  uint32_t _output_range = 0;
  bool _with_pairgrams = false;
};

}  // namespace kestrin::dataset
