/*
 * Collapses repeated tokens within each row by summing into a hash map that lives for that row
 * alone. Each map is then unpacked into two vectors of equal length, which become the output
 * indices and values columns. Rows do not influence one another: the same token in two rows is
 * totalled separately. The optional values column changes only what is added per occurrence.
 */
#include "data/transformations/sequence/DeduplicateTokens.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"

namespace kestrin::data {

namespace {

const Transformation::ArchiveReaders::Registration kDeduplicateTokensReader(
    "dedup_tokens", Transformation::ArchiveReaders::construct<DeduplicateTokens>);

}  // namespace

DeduplicateTokens::DeduplicateTokens(std::string input_indices_column,
                                     std::optional<std::string> input_values_column,
                                     std::string output_indices_column,
                                     std::string output_values_column)
    : _input_indices_column(std::move(input_indices_column)),
      _input_values_column(std::move(input_values_column)),
      _output_indices_column(std::move(output_indices_column)),
      _output_values_column(std::move(output_values_column)) {}

DeduplicateTokens::DeduplicateTokens(const ar::Archive& archive)
    : DeduplicateTokens(archive.getAs<std::string>("input_indices_column"),
                        archive.getOpt<std::string>("input_values_column"),
                        archive.getAs<std::string>("output_indices_column"),
                        archive.getAs<std::string>("output_values_column")) {}

ColumnMap DeduplicateTokens::apply(ColumnMap columns, State&) const {
  auto indices = columns.getArrayColumn<uint32_t>(_input_indices_column);
  ArrayColumnBasePtr<float> values;
  // Without a values column the pointer stays null, and the row loop below tests it to choose
  // between a value and a plain count.
  if (_input_values_column) {
    values = columns.getArrayColumn<float>(*_input_values_column);
  }

  const size_t num_rows = columns.numRows();
  std::vector<std::vector<uint32_t>> tokens(num_rows);
  std::vector<std::vector<float>> sums(num_rows);
  forEachRow(num_rows, [&](size_t row) {
    const auto row_indices = indices->row(row);
    std::unordered_map<uint32_t, float> totals;
    totals.max_load_factor(1.0F);
    for (size_t position = 0; position < row_indices.size(); position++) {
      // A token's first occurrence creates its entry at zero. Tokens 4, 9, 4 with values 0.5, 1, 2
      // give 2.5 for token 4 and 1 for token 9; without values they give 2 and 1.
      totals[row_indices[position]] += values ? values->row(row)[position] : 1.0F;
    }
    tokens[row].reserve(totals.size());
    sums[row].reserve(totals.size());
    // Both vectors are filled in one pass over the map, which keeps a token and its sum at the
    // same position.
    for (const auto& [token, total] : totals) {
      tokens[row].push_back(token);
      sums[row].push_back(total);
    }
  });

  // The output tokens are a subset of the input's, so the input dimension still holds for them.
  // The sums are plain floats and carry no dimension.
  columns.setColumn(_output_indices_column,
                    ArrayColumn<uint32_t>::make(std::move(tokens), indices->dim()));
  columns.setColumn(_output_values_column, ArrayColumn<float>::make(std::move(sums)));
  return columns;
}

ar::ArchivePtr DeduplicateTokens::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("dedup_tokens"));
  map->set("input_indices_column", ar::str(_input_indices_column));
  if (_input_values_column) {
    map->set("input_values_column", ar::str(*_input_values_column));
  }
  map->set("output_indices_column", ar::str(_output_indices_column));
  map->set("output_values_column", ar::str(_output_values_column));
  return map;
}

}  // namespace kestrin::data
