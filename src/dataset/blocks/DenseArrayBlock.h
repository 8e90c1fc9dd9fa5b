#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "dataset/blocks/Block.h"

namespace kestrin::dataset {

// `dim` consecutive numeric columns from `start_col` on, as the dense
// features of the segment in column order; a cell that is not a finite
// float becomes 0. Only the first column is resolved by name.
class DenseArrayBlock final : public Block {
 public:
  DenseArrayBlock(ColumnIdentifier start_col, uint32_t dim)
      : _start_col(std::move(start_col)), _dim(dim) {}

  uint32_t featureDim() const final { return _dim; }

  bool isDense() const final { return true; }

  // The column's value with six decimals; the index is not checked against dim.
  Explanation explainFeature(uint32_t index_within_block, const ColumnarInputSample& row) final;

  void writeSegment(const ColumnarInputSample& row, SegmentedFeatureVector& vector) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&_start_col}; }

 private:
  friend class cereal::access;

  DenseArrayBlock() = default;

  // start_col, then dim.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  ColumnIdentifier _start_col;
  uint32_t _dim = 0;
};

}  // namespace kestrin::dataset
