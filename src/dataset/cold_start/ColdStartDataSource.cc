/*
 * Presents two string columns as CSV lines, so code that reads text sources can consume a column
 * map. nextLine serves a pending header first and then one row per call, advancing a shared row
 * index; nextBatch gathers its lines through it. restart sets the header and index back, and the
 * constructor calls it to set up the first pass.
 */
#include "dataset/cold_start/ColdStartDataSource.h"

#include <utility>

#include "dataset/CsvField.h"

namespace kestrin::dataset::cold_start {

ColdStartDataSource::ColdStartDataSource(const data::ColumnMap& column_map,
                                         std::string text_column_name,
                                         std::string label_column_name, char column_delimiter,
                                         std::optional<char> label_delimiter,
                                         std::string resource_name)
    : _text_column(column_map.getValueColumn<std::string>(text_column_name)),
      _label_column(column_map.getValueColumn<std::string>(label_column_name)),
      _text_column_name(std::move(text_column_name)),
      _label_column_name(std::move(label_column_name)),
      _column_delimiter(column_delimiter),
      _label_delimiter(label_delimiter),
      _resource_name(std::move(resource_name)) {
  // The column members are declared before the name members, so both lookups above run before the
  // names are moved from. Reordering the declarations could look up emptied names.
  restart();
}

std::optional<std::vector<std::string>> ColdStartDataSource::nextBatch(size_t n) {
  std::vector<std::string> lines;
  // The count is checked after each line, so 0 is never reached and takes
  // every remaining line.
  while (auto line = nextLine()) {
    lines.push_back(std::move(*line));
    if (lines.size() == n) {
      break;
    }
  }
  if (lines.empty()) {
    return std::nullopt;
  }
  return lines;
}

std::optional<std::string> ColdStartDataSource::nextLine() {
  if (_header) {
    // The exchange clears the header as it is returned, so it appears once per pass, even when
    // there are no rows.
    return std::exchange(_header, std::nullopt);
  }
  if (_row_idx >= _text_column->numRows()) {
    return std::nullopt;
  }
  const size_t row = _row_idx++;
  return joinFields(_label_column->value(row), _text_column->value(row));
}

void ColdStartDataSource::restart() {
  _header = joinFields(_label_column_name, _text_column_name);
  _row_idx = 0;
}

std::string ColdStartDataSource::joinFields(const std::string& label,
                                            const std::string& text) const {
  return csvField(label, _column_delimiter, CsvFieldPlace::BeforeDelimiter) + _column_delimiter +
         csvField(text, _column_delimiter, CsvFieldPlace::Last);
}

}  // namespace kestrin::dataset::cold_start
