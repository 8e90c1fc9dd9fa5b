/*
 * Turns delimited lines into string columns, one chunk at a time. append grows the columns, lets
 * each line fill its own row in parallel, then either adds the chunk to _num_rows or cuts the
 * columns back. takeColumns hands the rows over and sets the count to zero.
 */
#include "data/columns/DelimitedRows.h"

#include <algorithm>
#include <exception>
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
  // Rows are split in parallel, but the first bad line is reported, whether
  // it fails to split or has the wrong number of fields, as a walk in line
  // order would: the same line on every run.
  std::vector<std::exception_ptr> failures(lines.size());
  forEachRow(lines.size(), [&](size_t row) {
    try {
      auto fields = dataset::parseCsvLine(lines[row], _delimiter);
      if (fields.size() != _columns.size()) {
        throw std::invalid_argument(_mismatch(lines[row], fields, _columns.size()));
      }
      for (size_t column = 0; column < _columns.size(); column++) {
        _columns[column][first_row + row] = std::move(fields[column]);
      }
    } catch (...) {
      // Kept per line, since forEachRow would rethrow whichever failure was stored last.
      failures[row] = std::current_exception();
    }
  });
  const auto failed = std::find_if(failures.begin(), failures.end(),
                                   [](const std::exception_ptr& failure) { return failure; });
  if (failed != failures.end()) {
    // Good lines of the chunk have already written their fields, so their rows are removed too.
    truncate(first_row);
    std::rethrow_exception(*failed);
  }
  _num_rows += lines.size();
}

ColumnMap::NamedColumns DelimitedRows::takeColumns() {
  ColumnMap::NamedColumns columns;
  for (size_t column = 0; column < _header.size(); column++) {
    columns[_header[column]] = ValueColumn<std::string>::make(std::move(_columns[column]));
    // The header stays, so a later append starts again at row 0.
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
