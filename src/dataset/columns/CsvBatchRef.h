#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dataset/columns/ColumnarInputBatch.h"
#include "dataset/columns/CsvSampleRef.h"

namespace kestrin::dataset {

// CSV lines owned by the caller, each parsed on its first access, on the
// thread that reads it, and kept for the batch's life.
class CsvBatchRef final : public ColumnarInputBatch {
 public:
  CsvBatchRef(const std::vector<std::string>& lines, char delimiter,
              std::optional<uint32_t> expected_num_columns);

  // A line that fails to parse is not kept, so it fails again next time.
  ColumnarInputSample& at(uint32_t index) final;

  uint32_t size() const final { return static_cast<uint32_t>(_lines.size()); }

 private:
  const std::vector<std::string>& _lines;
  std::vector<std::optional<CsvSampleRef>> _rows;
  char _delimiter;
  std::optional<uint32_t> _expected_num_columns;
};

}  // namespace kestrin::dataset
