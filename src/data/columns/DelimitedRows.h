#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data/columns/ColumnMap.h"

namespace kestrin::dataset {
class DataSource;
}

namespace kestrin::data {

// Delimited lines split into string columns named by a header line: the one
// reader behind ColumnMap::fromDelimitedSource and CsvIterator, which word
// their own errors.
class DelimitedRows {
 public:
  // The error text for a line whose number of fields differs from the
  // header's.
  using MismatchMessage = std::function<std::string(
      const std::string& line, const std::vector<std::string>& fields, size_t num_columns)>;

  // The fields of the source's next line; no value when it has none.
  static std::optional<std::vector<std::string>> readHeader(dataset::DataSource& source,
                                                            char delimiter);

  DelimitedRows(std::vector<std::string> header, char delimiter, MismatchMessage mismatch);

  // Splits the lines in parallel and appends their fields. When a line fails
  // to split or has the wrong number of fields, nothing is appended and the
  // first such line's error is raised.
  void append(const std::vector<std::string>& lines);

  // The rows appended so far, one string column per header field; a name
  // repeated in the header keeps its last column. Leaves no rows behind.
  ColumnMap::NamedColumns takeColumns();

 private:
  void truncate(size_t num_rows);

  std::vector<std::string> _header;
  char _delimiter;
  MismatchMessage _mismatch;
  std::vector<std::vector<std::string>> _columns;
  size_t _num_rows = 0;
};

}  // namespace kestrin::data
