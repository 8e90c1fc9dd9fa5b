/*
 * Pulls one chunk from the wrapped iterator and transforms it, passing the end of data through.
 */
#include "data/iterators/TransformedIterator.h"

namespace kestrin::data {

std::optional<ColumnMap> TransformedIterator::next() {
  auto columns = _iterator->next();
  if (!columns) {
    return std::nullopt;
  }
  return _transformation->apply(std::move(*columns), *_state);
}

}  // namespace kestrin::data
