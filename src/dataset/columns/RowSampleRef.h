#pragma once

#include <string>
#include <vector>

#include "dataset/columns/ColumnarInputSample.h"

namespace kestrin::dataset {

// A row already split into fields, owned by the caller, read by position.
class RowSampleRef final : public ColumnarInputSample {
 public:
  explicit RowSampleRef(const std::vector<std::string>& row) : _row(row) {}

  std::string column(const ColumnIdentifier& id) const final { return field(_row, id); }

  uint32_t size() const final { return static_cast<uint32_t>(_row.size()); }

  // Field `id.number()` of the row; throws std::invalid_argument, quoting
  // every field, when the row is shorter.
  static std::string field(const std::vector<std::string>& row, const ColumnIdentifier& id);

 private:
  const std::vector<std::string>& _row;
};

}  // namespace kestrin::dataset
