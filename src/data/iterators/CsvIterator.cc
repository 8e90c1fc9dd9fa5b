/*
 * Reads delimited text chunk by chunk and turns each chunk into a map of string columns. The
 * constructor rewinds the source and consumes the header, so the column names are fixed once and
 * next starts at the data rows. A restart keeps those names and only has to put the source back
 * behind the header.
 */
#include "data/iterators/CsvIterator.h"

#include <limits>
#include <stdexcept>

#include "data/columns/DelimitedRows.h"
#include "dataset/CsvDataSource.h"
#include "dataset/FileDataSource.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

CsvIterator::CsvIterator(std::shared_ptr<dataset::DataSource> source, char delimiter,
                         size_t rows_per_load)
    : _source(std::make_shared<dataset::CsvDataSource>(std::move(source), delimiter)),
      _delimiter(delimiter),
      _rows_per_load(rows_per_load) {
  // Zero would make every chunk empty, so a file full of rows would read as
  // no data at all.
  util::validateGreaterThanZero(rows_per_load, "rows_per_load");
  // The source may arrive partly read; rewinding makes its first line the header.
  _source->restart();
  auto header = DelimitedRows::readHeader(*_source, delimiter);
  if (!header) {
    throw std::invalid_argument("DataSource was found to be empty.");
  }
  _column_names = std::move(*header);
}

CsvIterator::CsvIterator(const std::string& filename, char delimiter, size_t rows_per_load)
    : CsvIterator(std::make_shared<dataset::FileDataSource>(filename), delimiter, rows_per_load) {}

ColumnMap CsvIterator::all(std::shared_ptr<dataset::DataSource> source, char delimiter) {
  // With the largest possible chunk size, a single call to next takes the whole source.
  CsvIterator iterator(std::move(source), delimiter, std::numeric_limits<size_t>::max());
  auto columns = iterator.next();
  if (!columns) {
    throw std::invalid_argument("Unable to load data from '" + iterator.resourceName() + "'.");
  }
  return std::move(*columns);
}

std::optional<ColumnMap> CsvIterator::next() {
  auto lines = _source->nextBatch(_rows_per_load);
  if (!lines) {
    return std::nullopt;
  }
  // The lambda words the error for a row of the wrong width: with 3 columns, the row 'a,b' is
  // reported as having 2.
  DelimitedRows rows(
      _column_names, _delimiter,
      [](const std::string& line, const std::vector<std::string>& fields, size_t num_columns) {
        return "Expected " + std::to_string(num_columns) + " columns. But received row '" + line +
               "' with " + std::to_string(fields.size()) + " columns.";
      });
  rows.append(*lines);
  return ColumnMap(rows.takeColumns());
}

void CsvIterator::restart() {
  _source->restart();
  // Without this, the first chunk after a restart would hold the column names as a data row.
  _source->nextLine();
}

}  // namespace kestrin::data
