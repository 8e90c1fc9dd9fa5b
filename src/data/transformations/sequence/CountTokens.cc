/*
 * Measures the length of each row's token list and stores it as one value per row, cut at an
 * optional cap. The cap is narrowed to 32 bits once, at construction, and both constructors pass
 * through that step, so apply needs no further check. The cap also decides whether the output
 * column has a dimension.
 */
#include "data/transformations/sequence/CountTokens.h"

#include <algorithm>
#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/RowLoop.h"
#include "data/columns/ValueColumn.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

namespace {

const Transformation::ArchiveReaders::Registration kCountTokensReader(
    "count_tokens", Transformation::ArchiveReaders::construct<CountTokens>);

std::optional<uint32_t> capFrom(std::optional<uint64_t> max_tokens) {
  if (!max_tokens) {
    return std::nullopt;
  }
  return util::checkedNarrow(*max_tokens, "max_tokens");
}

}  // namespace

CountTokens::CountTokens(std::string input_column, std::string output_column,
                         std::optional<uint64_t> max_tokens)
    : _input_column(std::move(input_column)),
      _output_column(std::move(output_column)),
      _max_tokens(capFrom(max_tokens)) {}

CountTokens::CountTokens(const ar::Archive& archive)
    : CountTokens(archive.getAs<std::string>("input_column"),
                  archive.getAs<std::string>("output_column"),
                  archive.getOpt<uint64_t>("max_tokens")) {}

ColumnMap CountTokens::apply(ColumnMap columns, State&) const {
  auto tokens = columns.getArrayColumn<uint32_t>(_input_column);
  std::vector<uint32_t> counts(columns.numRows(), 0);
  forEachRow(counts.size(), [&](size_t row) {
    const size_t count = tokens->row(row).size();
    // With a cap of 3, rows of 2 and 5 tokens give 2 and 3. The comparison is made in size_t,
    // before the cast, so the cap sees the full length.
    counts[row] =
        static_cast<uint32_t>(_max_tokens ? std::min<size_t>(count, *_max_tokens) : count);
  });

  std::optional<size_t> dim;
  if (_max_tokens) {
    // Capped counts run from 0 to the cap inclusive: a cap of 3 allows 0, 1, 2 and 3, so the
    // dimension is 4.
    dim = size_t(*_max_tokens) + 1;
  }
  columns.setColumn(_output_column, ValueColumn<uint32_t>::make(std::move(counts), dim));
  return columns;
}

ar::ArchivePtr CountTokens::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("count_tokens"));
  map->set("input_column", ar::str(_input_column));
  map->set("output_column", ar::str(_output_column));
  if (_max_tokens) {
    map->set("max_tokens", ar::u64(*_max_tokens));
  }
  return map;
}

}  // namespace kestrin::data
