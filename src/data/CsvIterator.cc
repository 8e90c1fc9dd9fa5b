/*
 * Turns delimited text into column maps of strings, one chunk of lines per call. Construction
 * rewinds the source and consumes the header, whose names fix the number of fields that each later
 * row must have. After that, next parses a batch of lines into one vector per column, and restart
 * begins another pass under the names read at construction.
 */
#include "data/CsvIterator.h"

#include <limits>
#include <stdexcept>

#include "data/RowLoop.h"
#include "data/ValueColumn.h"
#include "dataset/CsvDataSource.h"
#include "dataset/CsvParser.h"
#include "dataset/FileDataSource.h"
#include "utils/Validation.h"

namespace kestrin::data {

CsvIterator::CsvIterator(std::shared_ptr<dataset::DataSource> source, char delimiter,
                         size_t rows_per_load)
    : _source(std::make_shared<dataset::CsvDataSource>(std::move(source), delimiter)),
      _delimiter(delimiter),
      _rows_per_load(rows_per_load) {
  // Zero would make every chunk empty, so a file full of rows would read as
  // no data at all.
  util::validateGreaterThanZero(rows_per_load, "rows_per_load");
  // The header must be the source's first line, even when the source handed in was already partly
  // read.
  _source->restart();
  auto header = _source->nextLine();
  if (!header) {
    throw std::invalid_argument("DataSource was found to be empty.");
  }
  _column_names = dataset::parseCsvLine(*header, delimiter);
}

CsvIterator::CsvIterator(const std::string& filename, char delimiter, size_t rows_per_load)
    : CsvIterator(std::make_shared<dataset::FileDataSource>(filename), delimiter, rows_per_load) {}

ColumnMap CsvIterator::all(std::shared_ptr<dataset::DataSource> source, char delimiter) {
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
  const size_t num_columns = _column_names.size();
  std::vector<std::vector<std::string>> fields_by_column(
      num_columns, std::vector<std::string>(lines->size()));
  // A row writes only its own slot in each presized column vector, so the result does not depend
  // on the order in which rows are visited.
  forEachRow(lines->size(), [&](size_t row) {
    auto fields = dataset::parseCsvLine((*lines)[row], _delimiter);
    // Under a three-name header, a line of two fields fails the whole call instead of being
    // padded.
    if (fields.size() != num_columns) {
      throw std::invalid_argument("Expected " + std::to_string(num_columns) +
                                  " columns. But received row '" + (*lines)[row] + "' with " +
                                  std::to_string(fields.size()) + " columns.");
    }
    for (size_t column = 0; column < num_columns; column++) {
      fields_by_column[column][row] = std::move(fields[column]);
    }
  });

  // A name repeated in the header keeps its last column.
  ColumnMap::NamedColumns columns;
  for (size_t column = 0; column < num_columns; column++) {
    columns[_column_names[column]] =
        ValueColumn<std::string>::make(std::move(fields_by_column[column]));
  }
  return ColumnMap(std::move(columns));
}

void CsvIterator::restart() {
  _source->restart();
  // Drops the header line, which would otherwise come back as the first data row.
  _source->nextLine();
}

}  // namespace kestrin::data
