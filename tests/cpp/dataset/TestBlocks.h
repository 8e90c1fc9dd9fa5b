/*
 * Provides a simple block for tests, whose features can be predicted from the row, and two helpers
 * that build its columns by number or by name. For a row, the block looks up each column, parses
 * its text as a number and adds one feature to the segment. The same column list sets the
 * dimension, the explanations and the identifiers handed out.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dataset/blocks/Block.h"
#include "utils/parsing/NumberParsing.h"

namespace kestrin::testing {

// Writes the number in each of its columns, in order: as the dense features
// of its segment when dense, else as sparse feature k for its k-th column.
// Counts its batch starts; explains a feature by its column.
class NumberColumnsBlock final : public dataset::Block {
 public:
  NumberColumnsBlock(std::vector<dataset::ColumnIdentifier> columns, bool dense)
      : _columns(std::move(columns)), _dense(dense) {}

  uint32_t featureDim() const final { return static_cast<uint32_t>(_columns.size()); }

  bool isDense() const final { return _dense; }

  void onBatchStart(dataset::ColumnarInputBatch& /* batch */) final { batch_starts++; }

  dataset::Explanation explainFeature(uint32_t index_within_block,
                                      const dataset::ColumnarInputSample& row) final {
    // An index past the last column throws std::out_of_range instead of reading beyond the list.
    const auto& column = _columns.at(index_within_block);
    return {column, row.column(column)};
  }

  void writeSegment(const dataset::ColumnarInputSample& row,
                    dataset::SegmentedFeatureVector& vector) final {
    for (uint32_t k = 0; k < _columns.size(); k++) {
      // Text that yields no number counts as 0 and is still written, in sparse form too. Each
      // column thus adds exactly one feature, which matches `featureDim`.
      const float value = util::parseFloatPrefix(row.column(_columns[k])).value_or(0);
      if (_dense) {
        vector.addDenseFeatureToSegment(value);
      } else {
        vector.addSparseFeatureToSegment(k, value);
      }
    }
  }

  // The pointers lead into the block's own list, so a change made through them affects later
  // lookups and shows in `columns()`. They are valid only as long as the block lives.
  std::vector<dataset::ColumnIdentifier*> columnIdentifiers() final {
    std::vector<dataset::ColumnIdentifier*> identifiers;
    for (auto& column : _columns) {
      identifiers.push_back(&column);
    }
    return identifiers;
  }

  const std::vector<dataset::ColumnIdentifier>& columns() const { return _columns; }

  uint32_t batch_starts = 0;

 private:
  std::vector<dataset::ColumnIdentifier> _columns;
  bool _dense;
};

inline std::vector<dataset::ColumnIdentifier> numbered(const std::vector<uint32_t>& numbers) {
  std::vector<dataset::ColumnIdentifier> columns;
  for (uint32_t number : numbers) {
    columns.emplace_back(number);
  }
  return columns;
}

inline std::vector<dataset::ColumnIdentifier> named(const std::vector<std::string>& names) {
  std::vector<dataset::ColumnIdentifier> columns;
  for (const auto& name : names) {
    columns.emplace_back(name);
  }
  return columns;
}

}  // namespace kestrin::testing
