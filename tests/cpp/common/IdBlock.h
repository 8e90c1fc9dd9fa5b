/*
 * A minimal sparse block for tests that need predictable features: the text of a column, read as a
 * number, is itself the feature index.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dataset/blocks/Block.h"

namespace kestrin::testing {

// Reads an integer id below `dim` from each of its columns and lights that
// feature with 1; every column shares the one segment.
class IdBlock final : public dataset::Block {
 public:
  IdBlock(std::vector<dataset::ColumnIdentifier> columns, uint32_t dim)
      : _columns(std::move(columns)), _dim(dim) {}

  uint32_t featureDim() const final { return _dim; }

  bool isDense() const final { return false; }

  dataset::Explanation explainFeature(uint32_t index_within_block,
                                      const dataset::ColumnarInputSample& /* row */) final {
    // The feature index is the id, so it is reported as is, under the first column whichever
    // column lit it; the block needs at least one column.
    return {_columns.front(), std::to_string(index_within_block)};
  }

  void writeSegment(const dataset::ColumnarInputSample& row,
                    dataset::SegmentedFeatureVector& vector) final {
    for (const auto& column : _columns) {
      // Columns holding "3" and "5" light features 3 and 5; text that does not start with a number
      // makes stoul throw.
      vector.addSparseFeatureToSegment(static_cast<uint32_t>(std::stoul(row.column(column))), 1);
    }
  }

  std::vector<dataset::ColumnIdentifier*> columnIdentifiers() final {
    std::vector<dataset::ColumnIdentifier*> identifiers;
    for (auto& column : _columns) {
      identifiers.push_back(&column);
    }
    return identifiers;
  }

 private:
  std::vector<dataset::ColumnIdentifier> _columns;
  uint32_t _dim;
};

}  // namespace kestrin::testing
