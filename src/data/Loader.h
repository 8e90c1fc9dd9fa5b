#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "data/OutputColumns.h"
#include "data/TensorConversion.h"
#include "data/columns/ColumnMap.h"
#include "data/iterators/ColumnMapIterator.h"
#include "data/state/State.h"
#include "data/transformations/Transformation.h"

namespace kestrin::data {

// The streaming source of training and evaluation batches: pulls chunks from
// a row iterator, transforms each with one shared state (in source order, so
// stateful transformations see rows as the source holds them), keeps only the
// columns the tensors are made of, and holds the rows in a buffer that reads
// `shuffle_buffer_size` rows beyond each request, so that shuffling mixes rows
// across chunks and calls. Used by one thread at a time.
class Loader {
 public:
  // A null state gets a fresh one of the loader's own; `verbose` is kept for
  // callers and changes nothing. Reads nothing yet. Fails with
  // std::invalid_argument for a batch size of 0 and for a null iterator or
  // transformation.
  Loader(ColumnMapIteratorPtr data_iterator, TransformationPtr transformation, StatePtr state,
         std::vector<OutputColumns> input_columns, std::vector<OutputColumns> output_columns,
         size_t batch_size, bool shuffle, bool verbose, size_t shuffle_buffer_size,
         uint32_t shuffle_seed);

  // Up to batch_size * max_batches rows, reduced to the kept columns; nothing
  // once the data and the buffer are exhausted. With shuffling, the whole
  // buffer is reordered by one draw of the loader's generator first.
  std::optional<ColumnMap> nextColumnMap(size_t max_batches);

  // The rows of nextColumnMap as (input batches, label batches); batch i of
  // both covers the same rows.
  std::optional<LabeledBatches> next(size_t max_batches);

  // Every remaining row. Fails with "Could not load data from '<name>'."
  // when none is left.
  LabeledBatches all();

  // Starts a new pass of the iterator. Buffered rows, the generator and the
  // state carry over: leftover rows come out with the new pass's.
  void restart();

  size_t batchSize() const { return _batch_size; }
  const TransformationPtr& transformation() const { return _transformation; }

 private:
  // Reads, transforms and appends chunks until the buffer holds `rows` rows
  // or the data ends.
  void fillBuffer(size_t rows);

  ColumnMap keptColumns(ColumnMap columns) const;

  ColumnMapIteratorPtr _data_iterator;
  TransformationPtr _transformation;
  StatePtr _state;
  std::vector<OutputColumns> _input_columns;
  std::vector<OutputColumns> _output_columns;
  std::unordered_set<std::string> _kept_names;
  size_t _batch_size;
  bool _shuffle;
  bool _verbose;
  size_t _shuffle_buffer_size;
  std::mt19937 _generator;
  ColumnMap _buffer;
};

using LoaderPtr = std::shared_ptr<Loader>;

}  // namespace kestrin::data
