#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataset/blocks/Block.h"

namespace kestrin::dataset {

// A delimited sequence (split as one CSV line) whose elements are hashed
// together with their position, written as (index, count) pairs.
class SequenceBlock final : public Block {
 public:
  // Refuses a dim of 0.
  SequenceBlock(ColumnIdentifier col, char delimiter, uint32_t dim);

  uint32_t featureDim() const final { return _dim; }

  bool isDense() const final { return false; }

  // The last element with the feature's position hash; empty when none has.
  Explanation explainFeature(uint32_t index_within_block, const ColumnarInputSample& row) final;

  void writeSegment(const ColumnarInputSample& row, SegmentedFeatureVector& vector) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&_col}; }

 private:
  friend class cereal::access;

  SequenceBlock() = default;

  // col, delimiter, then dim; reading refuses a dim of 0.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  // The elements of the row's cell and each one's position hash.
  std::vector<std::string> elements(const ColumnarInputSample& row) const;
  std::vector<uint32_t> positionHashes(const std::vector<std::string>& elements) const;

  ColumnIdentifier _col;
  char _delimiter = ',';
  uint32_t _dim = 0;
};

}  // namespace kestrin::dataset
