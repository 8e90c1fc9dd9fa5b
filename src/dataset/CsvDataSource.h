#pragma once

#include <memory>

#include "dataset/DataSource.h"

namespace kestrin::dataset {

// Turns the physical lines of another source into CSV records: a record whose
// quoted field holds a line feed arrives as several lines and is joined back
// with "\n". Blank lines between records are skipped.
class CsvDataSource final : public DataSource {
 public:
  CsvDataSource(std::shared_ptr<DataSource> source, char delimiter)
      : _source(std::move(source)), _delimiter(delimiter) {}

  std::optional<std::vector<std::string>> nextBatch(size_t n) final { return collectLines(n); }

  // Fails with "Reached EOF without closing quoted column." when the data ends
  // inside a quote; the lines read for that record are lost.
  std::optional<std::string> nextLine() final;

  std::string resourceName() final { return _source->resourceName(); }

  void restart() final { _source->restart(); }

 private:
  std::shared_ptr<DataSource> _source;
  char _delimiter;
};

}  // namespace kestrin::dataset
