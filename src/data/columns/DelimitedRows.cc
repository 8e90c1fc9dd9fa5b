#include "data/columns/DelimitedRows.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "data/columns/RowLoop.h"
#include "data/columns/ValueColumn.h"
#include "dataset/CsvParser.h"
#include "dataset/DataSource.h"

namespace kestrin::data {

std::optional<std::vector<std::string>> DelimitedRows::readHeader(dataset::DataSource& source,
                                                                  char delimiter) {
  auto header = source.nextLine();
  if (!header) {
    return std::nullopt;
  }
  return dataset::parseCsvLine(*header, delimiter);
}

DelimitedRows::DelimitedRows(std::vector<std::string> header, char delimiter,
                             MismatchMessage mismatch)
    : _header(std::move(header)),
      _delimiter(delimiter),
      _mismatch(std::move(mismatch)),
      _columns(_header.size()) {}

void DelimitedRows::append(const std::vector<std::string>& lines) {
  const size_t first_row = _num_rows;
  for (auto& column : _columns) {
    column.resize(first_row + lines.size());
  }
  // Rows are split in parallel but a mismatch is reported in line order, so
  // the error names the same line on every run.
  std::vector<char> mismatched(lines.size(), 0);
  try {
    forEachRow(lines.size(), [&](size_t row) {
      auto fields = dataset::parseCsvLine(lines[row], _delimiter);
      if (fields.size() != _columns.size()) {
        mismatched[row] = 1;
        return;
      }
      for (size_t column = 0; column < _columns.size(); column++) {
        _columns[column][first_row + row] = std::move(fields[column]);
      }
    });
  } catch (...) {
    truncate(first_row);
    throw;
  }
  auto bad = std::find(mismatched.begin(), mismatched.end(), 1);
  if (bad != mismatched.end()) {
    truncate(first_row);
    const std::string& line = lines[bad - mismatched.begin()];
    throw std::invalid_argument(
        _mismatch(line, dataset::parseCsvLine(line, _delimiter), _columns.size()));
  }
  _num_rows += lines.size();
}

ColumnMap::NamedColumns DelimitedRows::takeColumns() {
  ColumnMap::NamedColumns columns;
  for (size_t column = 0; column < _header.size(); column++) {
    columns[_header[column]] = ValueColumn<std::string>::make(std::move(_columns[column]));
    _columns[column] = {};
  }
  _num_rows = 0;
  return columns;
}

void DelimitedRows::truncate(size_t num_rows) {
  for (auto& column : _columns) {
    column.resize(num_rows);
  }
}

}  // namespace kestrin::data
