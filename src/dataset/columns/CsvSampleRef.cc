/*
 * Splits one CSV line into fields the object owns, so the line's buffer is not needed once
 * construction ends. Lookups go through RowSampleRef::field and so share its bounds check with
 * rows that arrive already split.
 */
#include "dataset/columns/CsvSampleRef.h"

#include <stdexcept>

#include "dataset/CsvParser.h"
#include "dataset/columns/RowSampleRef.h"

namespace kestrin::dataset {

CsvSampleRef::CsvSampleRef(std::string_view line, char delimiter,
                           std::optional<uint32_t> expected_num_columns)
    : _columns(parseCsvLine(line, delimiter)) {
  // Without an expected count any width passes here, and a short row fails only when a column past
  // its end is read.
  if (expected_num_columns && _columns.size() != *expected_num_columns) {
    std::string message = "Expected " + std::to_string(*expected_num_columns) +
                          " columns in each row of the dataset. Found row with " +
                          std::to_string(_columns.size()) + " columns:";
    for (const std::string& value : _columns) {
      message += " \"" + value + "\"";
    }
    throw std::invalid_argument(message);
  }
}

std::string CsvSampleRef::column(const ColumnIdentifier& id) const {
  return RowSampleRef::field(_columns, id);
}

}  // namespace kestrin::dataset
