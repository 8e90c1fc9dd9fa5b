#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "dataset/blocks/Block.h"

namespace kestrin::dataset {

// One numeric column as the single feature of a one-wide segment, dense or
// sparse; for tests of code that handles blocks. Not registered with the
// archive layer, so a featurizer holding one cannot be saved.
class MockBlock final : public Block {
 public:
  MockBlock(ColumnIdentifier col, bool dense) : _col(std::move(col)), _dense(dense) {}

  uint32_t featureDim() const final { return 1; }

  bool isDense() const final { return _dense; }

  // Always fails.
  Explanation explainFeature(uint32_t index_within_block, const ColumnarInputSample& row) final;

  // The cell's value as strtof reads it (0 without a number), non-finite
  // values included.
  void writeSegment(const ColumnarInputSample& row, SegmentedFeatureVector& vector) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&_col}; }

 private:
  ColumnIdentifier _col;
  bool _dense;
};

}  // namespace kestrin::dataset
