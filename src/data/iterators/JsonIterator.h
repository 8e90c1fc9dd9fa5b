#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "data/iterators/ColumnMapIterator.h"
#include "dataset/DataSource.h"

namespace kestrin::data {

// JSON-lines text, one object per line, in chunks of rows_per_load lines.
// Each requested key becomes one column whose kind the chunk's first line
// decides: an integer gives tokens, a string text, a non-empty array whose
// first element is an integer or a string a token or text array. Later lines
// are converted to that kind as far as the JSON library converts them.
class JsonIterator final : public ColumnMapIterator {
 public:
  // Reads nothing yet.
  JsonIterator(std::shared_ptr<dataset::DataSource> source, std::vector<std::string> columns,
               size_t rows_per_load);

  // A failed call has consumed its lines; the next one continues after them.
  std::optional<ColumnMap> next() final;

  void restart() final { _source->restart(); }

  std::string resourceName() const final { return _source->resourceName(); }

 private:
  std::shared_ptr<dataset::DataSource> _source;
  std::vector<std::string> _columns;
  size_t _rows_per_load;
};

}  // namespace kestrin::data
