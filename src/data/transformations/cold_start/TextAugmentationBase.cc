#include "data/transformations/cold_start/TextAugmentationBase.h"

#include <stdexcept>

#include "data/columns/RowLoop.h"
#include "data/columns/ValueColumn.h"
#include "data/transformations/text/StringConcat.h"

namespace kestrin::data::cold_start {

namespace {

const std::string kStrongText = "strong_text";
const std::string kWeakText = "weak_text";

}  // namespace

TextAugmentationBase::TextAugmentationBase(std::vector<std::string> strong_column_names,
                                           std::vector<std::string> weak_column_names,
                                           std::string output_column_name, uint32_t seed)
    : _strong_column_names(std::move(strong_column_names)),
      _weak_column_names(std::move(weak_column_names)),
      _output_column_name(std::move(output_column_name)),
      _seed(seed) {}

ColumnMap TextAugmentationBase::apply(ColumnMap columns, State& state) const {
  columns = StringConcat(_strong_column_names, kStrongText, " ").apply(std::move(columns), state);
  columns = StringConcat(_weak_column_names, kWeakText, ". ").apply(std::move(columns), state);
  const auto strong = columns.getValueColumn<std::string>(kStrongText);
  const auto weak = columns.getValueColumn<std::string>(kWeakText);

  std::vector<std::vector<std::string>> texts_by_row(columns.numRows());
  forEachRow(texts_by_row.size(), [&](size_t row) {
    auto texts = augmentSingleRow(strong->value(row), weak->value(row), static_cast<uint32_t>(row));
    std::erase_if(texts, [](const std::string& text) { return text.empty(); });
    texts_by_row[row] = std::move(texts);
  });

  std::vector<std::string> texts;
  std::vector<size_t> source_rows;
  for (size_t row = 0; row < texts_by_row.size(); row++) {
    for (auto& text : texts_by_row[row]) {
      texts.push_back(std::move(text));
      source_rows.push_back(row);
    }
  }

  columns.dropColumn(kStrongText);
  columns.dropColumn(kWeakText);
  for (const auto* names : {&_strong_column_names, &_weak_column_names}) {
    for (const auto& name : *names) {
      if (columns.containsColumn(name)) {
        columns.dropColumn(name);
      }
    }
  }

  // Built as a whole rather than through setColumn: when only text columns
  // came in, the permuted map has no columns and so no rows to match.
  const ColumnMap permuted = columns.permute(source_rows);
  ColumnMap::NamedColumns result(permuted.begin(), permuted.end());
  result[_output_column_name] = ValueColumn<std::string>::make(std::move(texts));
  return ColumnMap(std::move(result));
}

ar::ArchivePtr TextAugmentationBase::toArchive() const {
  throw std::invalid_argument("Cannot convert cold start transformation to archive.");
}

}  // namespace kestrin::data::cold_start
