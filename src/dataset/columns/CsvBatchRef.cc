/*
 * Parses CSV lines lazily, one slot per line, and hands out references to the parsed rows.
 */
#include "dataset/columns/CsvBatchRef.h"

namespace kestrin::dataset {

// The slots are sized once and never resized, so references from at() stay valid.
CsvBatchRef::CsvBatchRef(const std::vector<std::string>& lines, char delimiter,
                         std::optional<uint32_t> expected_num_columns)
    : _lines(lines),
      _rows(lines.size()),
      _delimiter(delimiter),
      _expected_num_columns(expected_num_columns) {}

ColumnarInputSample& CsvBatchRef::at(uint32_t index) {
  checkIndex(index);
  std::optional<CsvSampleRef>& row = _rows[index];
  if (!row) {
    row.emplace(_lines[index], _delimiter, _expected_num_columns);
  }
  return *row;
}

}  // namespace kestrin::dataset
