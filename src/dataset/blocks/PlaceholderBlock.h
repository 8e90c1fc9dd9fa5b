#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dataset/blocks/Block.h"

namespace kestrin::dataset {

// Occupies a segment of a fixed width without writing into it; restored from
// saved block lists and written back unchanged. It explains nothing.
class PlaceholderBlock final : public Block {
 public:
  PlaceholderBlock(std::string name, uint32_t dim, bool dense, ColumnIdentifier column)
      : _name(std::move(name)), _dim(dim), _dense(dense), _column(std::move(column)) {}

  uint32_t featureDim() const final { return _dim; }

  bool isDense() const final { return _dense; }

  Explanation explainFeature(uint32_t index_within_block, const ColumnarInputSample& row) final;

  void writeSegment(const ColumnarInputSample& /* row */,
                    SegmentedFeatureVector& /* vector */) final {}

  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&_column}; }

  const std::string& name() const { return _name; }
  const ColumnIdentifier& column() const { return _column; }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  PlaceholderBlock() = default;

  // name, dim, dense, then the column identifier.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  std::string _name;
  uint32_t _dim = 0;
  bool _dense = false;
  ColumnIdentifier _column;
};

}  // namespace kestrin::dataset
