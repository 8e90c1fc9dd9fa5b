#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "data/iterators/ColumnMapIterator.h"
#include "dataset/DataSource.h"

namespace kestrin::data {

// Delimited text with a header line, in chunks of rows_per_load records; every
// field becomes a string value column named by its header field. A quoted
// field may span lines, and blank lines are skipped.
class CsvIterator final : public ColumnMapIterator {
 public:
  // Reads the header from the first line of the source. Fails with
  // "DataSource was found to be empty." when there is none.
  CsvIterator(std::shared_ptr<dataset::DataSource> source, char delimiter, size_t rows_per_load);

  CsvIterator(const std::string& filename, char delimiter, size_t rows_per_load);

  // Every data row of the source in one map. Fails with "Unable to load data
  // from '<name>'." when the source holds a header only.
  static ColumnMap all(std::shared_ptr<dataset::DataSource> source, char delimiter);

  // A failed call has consumed its lines; the next one continues after them.
  std::optional<ColumnMap> next() final;

  // Rewinds and skips the header line again.
  void restart() final;

  std::string resourceName() const final { return _source->resourceName(); }

 private:
  std::shared_ptr<dataset::DataSource> _source;
  char _delimiter;
  size_t _rows_per_load;
  std::vector<std::string> _column_names;
};

}  // namespace kestrin::data
