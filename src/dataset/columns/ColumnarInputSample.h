#pragma once

#include <cstdint>
#include <string>

#include "dataset/columns/ColumnIdentifier.h"

namespace kestrin::dataset {

// One row as blocks read it, column by column. Read-only.
class ColumnarInputSample {
 public:
  // A copy of the column's text.
  virtual std::string column(const ColumnIdentifier& id) const = 0;

  // The number of columns.
  virtual uint32_t size() const = 0;

  virtual ~ColumnarInputSample() = default;
};

}  // namespace kestrin::dataset
