/*
 * Produces batches from a row buffer that is topped up on demand. A request goes from next to
 * nextColumnMap, which has fillBuffer pull, transform and trim chunks, shuffles the buffer if
 * asked, and cuts the wanted rows off its front; the rows are then converted to tensors. What is
 * not handed out stays in the buffer for the following call.
 */
#include "data/Loader.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "utils/parsing/Validation.h"

namespace kestrin::data {

namespace {

constexpr size_t kAll = std::numeric_limits<size_t>::max();

ColumnMap emptyMap() { return ColumnMap(ColumnMap::NamedColumns{}); }

}  // namespace

Loader::Loader(ColumnMapIteratorPtr data_iterator, TransformationPtr transformation, StatePtr state,
               std::vector<OutputColumns> input_columns, std::vector<OutputColumns> output_columns,
               size_t batch_size, bool shuffle, bool verbose, size_t shuffle_buffer_size,
               uint32_t shuffle_seed)
    : _data_iterator(std::move(data_iterator)),
      _transformation(std::move(transformation)),
      _state(state ? std::move(state) : std::make_shared<State>()),
      _input_columns(std::move(input_columns)),
      _output_columns(std::move(output_columns)),
      _batch_size(batch_size),
      _shuffle(shuffle),
      _verbose(verbose),
      _shuffle_buffer_size(shuffle_buffer_size),
      _generator(shuffle_seed),
      _buffer(emptyMap()) {
  util::validateGreaterThanZero(batch_size, "batch_size");
  if (!_data_iterator || !_transformation) {
    throw std::invalid_argument("A loader needs a data iterator and a transformation.");
  }
  // Collects the names used by inputs and labels alike; as a set, it holds a column that both
  // refer to just once.
  for (const auto* records : {&_input_columns, &_output_columns}) {
    for (const auto& record : *records) {
      _kept_names.insert(record.indices());
      if (record.values()) {
        _kept_names.insert(*record.values());
      }
    }
  }
}

std::optional<ColumnMap> Loader::nextColumnMap(size_t max_batches) {
  size_t want = kAll;
  size_t hold = kAll;
  // Dividing tests for overflow without causing it. With a batch size of 100, 3 batches and a
  // shuffle buffer of 1000, want is 300 and hold is 1300. If the sum would not fit in size_t, both
  // stay at kAll and the source is read to its end.
  if ((kAll - _shuffle_buffer_size) / _batch_size >= max_batches) {
    want = _batch_size * max_batches;
    hold = _shuffle_buffer_size + want;
  }

  fillBuffer(hold);
  if (_buffer.numRows() == 0) {
    return std::nullopt;
  }
  if (_shuffle) {
    _buffer.shuffle(_generator());
  }

  // With 1300 rows buffered and 300 wanted, 1000 remain as the new buffer.
  if (want < _buffer.numRows()) {
    auto [taken, rest] = _buffer.split(want);
    _buffer = std::move(rest);
    return std::move(taken);
  }
  // Leaves a valid empty map behind, so the next call can still ask the buffer for its row count.
  return std::exchange(_buffer, emptyMap());
}

std::optional<LabeledBatches> Loader::next(size_t max_batches) {
  auto rows = nextColumnMap(max_batches);
  if (!rows) {
    return std::nullopt;
  }
  return toInputLabelTensors(*rows, _input_columns, _output_columns, _batch_size);
}

LabeledBatches Loader::all() {
  auto batches = next(kAll);
  if (!batches) {
    throw std::invalid_argument("Could not load data from '" + _data_iterator->resourceName() +
                                "'.");
  }
  return std::move(*batches);
}

void Loader::restart() { _data_iterator->restart(); }

void Loader::fillBuffer(size_t rows) {
  // Chunks are appended whole, so the buffer can overshoot: a target of 1300 with chunks of 1000
  // rows ends at 2000.
  while (_buffer.numRows() < rows) {
    auto chunk = _data_iterator->next();
    if (!chunk) {
      return;
    }
    // Own statements, so that the chunk and the transformation's argument
    // are released before keptColumns counts who else holds each column.
    auto transformed = _transformation->apply(std::move(*chunk), *_state);
    chunk.reset();
    auto kept = keptColumns(std::move(transformed));
    // concat checks both maps before it spends either, so a refused chunk
    // leaves the buffered rows in place.
    _buffer = _buffer.numRows() > 0 ? _buffer.concat(kept) : std::move(kept);
  }
}

ColumnMap Loader::keptColumns(ColumnMap columns) const {
  ColumnMap::NamedColumns kept;
  // Walks the map rather than the kept names, so a kept name that the map lacks raises no error at
  // this point.
  for (const auto& [name, column] : columns) {
    if (_kept_names.contains(name)) {
      kept.emplace(name, column);
    }
  }
  // The buffer spends and reorders its columns, which may still be held
  // elsewhere (a map a Python iterator returned and its program keeps).
  columns = emptyMap();
  return ColumnMap(std::move(kept)).withOwnColumns();
}

}  // namespace kestrin::data
