/*
 * Wraps a chunk source so that its chunks come out already transformed. Reading goes through the
 * transformation, while rewinding and naming the source go straight to the wrapped iterator.
 */
#pragma once

#include <memory>

#include "data/iterators/ColumnMapIterator.h"
#include "data/state/State.h"
#include "data/transformations/Transformation.h"

namespace kestrin::data {

// Another iterator's chunks, each passed through a transformation with one
// shared state.
class TransformedIterator final : public ColumnMapIterator {
 public:
  TransformedIterator(ColumnMapIteratorPtr iterator, TransformationPtr transformation,
                      std::shared_ptr<State> state)
      : _iterator(std::move(iterator)),
        _transformation(std::move(transformation)),
        _state(std::move(state)) {}

  std::optional<ColumnMap> next() final;

  // Only the source is rewound. The state object stays the same, so a second pass starts with
  // whatever the first one left in it.
  void restart() final { _iterator->restart(); }

  std::string resourceName() const final { return _iterator->resourceName(); }

 private:
  ColumnMapIteratorPtr _iterator;
  TransformationPtr _transformation;
  std::shared_ptr<State> _state;
};

}  // namespace kestrin::data
