/*
 * Expands token sequences into next-token training pairs, each made of a growing prefix and the
 * token that follows it. A first pass over the row lengths fixes where each row's pairs go; a
 * second fills the contexts and targets at those places. The pairs are returned in a new map, as
 * their number differs from the number of input rows.
 */
#include "data/transformations/sequence/NextWordPrediction.h"

#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/columns/ValueColumn.h"

namespace kestrin::data {

namespace {

const Transformation::ArchiveReaders::Registration kNextWordPredictionReader(
    "next_word_prediction", Transformation::ArchiveReaders::construct<NextWordPrediction>);

}  // namespace

NextWordPrediction::NextWordPrediction(std::string input_column, std::string context_column,
                                       std::string target_column)
    : _input_column(std::move(input_column)),
      _context_column(std::move(context_column)),
      _target_column(std::move(target_column)) {}

NextWordPrediction::NextWordPrediction(const ar::Archive& archive)
    : NextWordPrediction(archive.getAs<std::string>("input_column"),
                         archive.getAs<std::string>("context_column"),
                         archive.getAs<std::string>("target_column")) {}

ColumnMap NextWordPrediction::apply(ColumnMap columns, State&) const {
  auto sequences = columns.getArrayColumn<uint32_t>(_input_column);
  const size_t num_rows = sequences->numRows();

  // Rows of 3, 1 and 4 tokens give offsets 0, 2, 2, 5: five pairs, with none from the middle row.
  std::vector<size_t> offsets(num_rows + 1, 0);
  for (size_t row = 0; row < num_rows; row++) {
    const size_t length = sequences->row(row).size();
    // The test also covers empty rows, where the unsigned length - 1 would wrap to a huge number.
    offsets[row + 1] = offsets[row] + (length > 1 ? length - 1 : 0);
  }

  std::vector<std::vector<uint32_t>> contexts(offsets.back());
  std::vector<uint32_t> targets(offsets.back(), 0);
  forEachRow(num_rows, [&](size_t row) {
    const auto tokens = sequences->row(row);
    for (size_t position = 1; position < tokens.size(); position++) {
      // Position 1 takes the row's first slot. For the row of 4 tokens above, positions 1 to 3
      // fill slots 2 to 4.
      const size_t out = offsets[row] + position - 1;
      // Each context is a separate prefix, so the stored tokens grow with the square of the row
      // length: 1000 tokens give 499500 context entries.
      contexts[out] = tokens.range(0, position);
      targets[out] = tokens[position];
    }
  });

  const auto dim = sequences->dim();
  return ColumnMap({{_context_column, ArrayColumn<uint32_t>::make(std::move(contexts), dim)},
                    {_target_column, ValueColumn<uint32_t>::make(std::move(targets), dim)}});
}

ar::ArchivePtr NextWordPrediction::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("next_word_prediction"));
  map->set("input_column", ar::str(_input_column));
  map->set("context_column", ar::str(_context_column));
  map->set("target_column", ar::str(_target_column));
  return map;
}

}  // namespace kestrin::data
