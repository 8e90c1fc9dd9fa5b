#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/columns/ColumnarInputSample.h"

namespace kestrin::dataset {

// One CSV line, split once at construction.
class CsvSampleRef final : public ColumnarInputSample {
 public:
  // Throws std::invalid_argument, quoting every field, when a column count
  // is expected and the line has another.
  CsvSampleRef(std::string_view line, char delimiter, std::optional<uint32_t> expected_num_columns);

  std::string column(const ColumnIdentifier& id) const final;

  uint32_t size() const final { return static_cast<uint32_t>(_columns.size()); }

 private:
  std::vector<std::string> _columns;
};

}  // namespace kestrin::dataset
