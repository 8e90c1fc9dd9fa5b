#pragma once

#include <memory>
#include <optional>
#include <string>

#include "data/columns/ColumnMap.h"

namespace kestrin::data {

// A source of column maps in chunks of bounded size, so that data larger than
// memory can be featurized chunk by chunk. Used by one thread at a time.
class ColumnMapIterator {
 public:
  // The next chunk of rows; nothing at the end of the data.
  virtual std::optional<ColumnMap> next() = 0;

  // The next chunk starts again at the first data row.
  virtual void restart() = 0;

  // Where the rows come from, for messages.
  virtual std::string resourceName() const = 0;

  virtual ~ColumnMapIterator() = default;
};

using ColumnMapIteratorPtr = std::shared_ptr<ColumnMapIterator>;

}  // namespace kestrin::data
