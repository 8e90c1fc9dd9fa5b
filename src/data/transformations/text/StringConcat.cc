/*
 * Joins string columns into one and stores its own settings as a tree. The type name that
 * toArchive writes must stay equal to the registered one, since the registration ties that name to
 * the archive constructor. In apply the input columns are fetched once before the row loop, and
 * each row then writes only its own slot of the result.
 */
#include "data/transformations/text/StringConcat.h"

#include "archive/ArchiveTree.h"
#include "data/columns/RowLoop.h"
#include "data/columns/ValueColumn.h"

namespace kestrin::data {

namespace {

const Transformation::ArchiveReaders::Registration kStringConcatReader(
    "string_concat", Transformation::ArchiveReaders::construct<StringConcat>);

}  // namespace

StringConcat::StringConcat(std::vector<std::string> input_columns, std::string output_column,
                           std::string separator)
    : _input_columns(std::move(input_columns)),
      _output_column(std::move(output_column)),
      _separator(std::move(separator)) {}

StringConcat::StringConcat(const ar::Archive& archive)
    : StringConcat(archive.getAs<std::vector<std::string>>("input_columns"),
                   archive.getAs<std::string>("output_column"),
                   archive.getAs<std::string>("separator")) {}

ColumnMap StringConcat::apply(ColumnMap columns, State&) const {
  // One column never needs a separator, so no new strings are built.
  if (_input_columns.size() == 1) {
    columns.setColumn(_output_column, columns.getValueColumn<std::string>(_input_columns[0]));
    return columns;
  }

  std::vector<ValueColumnBasePtr<std::string>> inputs;
  inputs.reserve(_input_columns.size());
  for (const auto& name : _input_columns) {
    inputs.push_back(columns.getValueColumn<std::string>(name));
  }

  // Sized before the loop, so no row moves another row's string while rows run in parallel.
  std::vector<std::string> joined(columns.numRows());
  forEachRow(joined.size(), [&](size_t row) {
    for (size_t i = 0; i < inputs.size(); i++) {
      // The separator goes before each value but the first, even next to empty ones: "a", "" and
      // "b" joined with "-" give "a--b".
      if (i > 0) {
        joined[row] += _separator;
      }
      joined[row] += inputs[i]->value(row);
    }
  });
  columns.setColumn(_output_column, ValueColumn<std::string>::make(std::move(joined)));
  return columns;
}

ar::ArchivePtr StringConcat::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("string_concat"));
  map->set("input_columns", ar::vecStr(_input_columns));
  map->set("output_column", ar::str(_output_column));
  map->set("separator", ar::str(_separator));
  return map;
}

}  // namespace kestrin::data
