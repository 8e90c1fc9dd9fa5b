#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/columns/ColumnMap.h"
#include "data/columns/ValueColumnBase.h"
#include "dataset/DataSource.h"

namespace kestrin::dataset::cold_start {

// Serves a label and a text string column of a column map as CSV lines: a
// header "<label><delimiter><text>", then one line per row. Each field is
// written by csvField, so the CSV reader gives every text back exactly where
// some line can carry it, and otherwise as one field with each odd run of
// quotes one quote longer; no row fails or splits. Shares the two columns
// with the map; one reader at a time.
class ColdStartDataSource final : public DataSource {
 public:
  // Fails as the map's typed lookup does when a name is missing or the column
  // is not a string value column.
  ColdStartDataSource(const data::ColumnMap& column_map, std::string text_column_name,
                      std::string label_column_name, char column_delimiter,
                      std::optional<char> label_delimiter, std::string resource_name);

  // Every remaining line for n = 0.
  std::optional<std::vector<std::string>> nextBatch(size_t n) final;

  std::optional<std::string> nextLine() final;

  std::string resourceName() final { return _resource_name; }

  void restart() final;

  // Kept with the source; the lines do not depend on it.
  std::optional<char> labelDelimiter() const { return _label_delimiter; }

  // The label text of every row, in the order the lines serve them.
  const data::ValueColumnBasePtr<std::string>& labelColumn() const { return _label_column; }

 private:
  std::string joinFields(const std::string& label, const std::string& text) const;

  data::ValueColumnBasePtr<std::string> _text_column;
  data::ValueColumnBasePtr<std::string> _label_column;
  uint64_t _row_idx = 0;
  std::string _text_column_name;
  std::string _label_column_name;
  char _column_delimiter;
  std::optional<char> _label_delimiter;
  std::optional<std::string> _header;
  std::string _resource_name;
};

}  // namespace kestrin::dataset::cold_start
