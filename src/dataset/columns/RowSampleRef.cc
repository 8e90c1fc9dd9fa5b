/*
 * Reads one field of a split row by position, on behalf of both RowSampleRef and CsvSampleRef.
 */
#include "dataset/columns/RowSampleRef.h"

#include <stdexcept>

namespace kestrin::dataset {

std::string RowSampleRef::field(const std::vector<std::string>& row, const ColumnIdentifier& id) {
  const uint32_t position = id.number();
  // Positions start at 0: a row of 3 fields accepts 0 to 2, and an empty row refuses every
  // position.
  if (position >= row.size()) {
    std::string message = "Tried to access " + std::to_string(position) +
                          "-th column but this row only has " + std::to_string(row.size()) +
                          " columns:\n";
    for (const std::string& value : row) {
      message += " \"" + value + "\"";
    }
    throw std::invalid_argument(message);
  }
  return row[position];
}

}  // namespace kestrin::dataset
