/*
 * Flattens a column of token arrays into one output row per token, with its neighbours and, if
 * configured, its label. apply first adds up the row lengths, which gives each sentence its own
 * slice of the output vectors, then fills the slices row by row and moves the vectors into
 * columns. labelOf and labelDim supply the label values and their range from the tag map. The name
 * written by toArchive under "type" must stay equal to the registered one for loading to find this
 * class.
 */
#include "ner/features/NerTokenFromStringArray.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/RowLoop.h"
#include "data/columns/ValueColumn.h"

namespace kestrin::data {

namespace {

// Read back like every other class: without a reader a pipeline holding it
// would save but never load.
const Transformation::ArchiveReaders::Registration kNerTokenFromStringArrayReader(
    "ner_token_from_string_array",
    Transformation::ArchiveReaders::construct<NerTokenFromStringArray>);

}  // namespace

NerTokenFromStringArray::NerTokenFromStringArray(
    std::string source_column, std::string token_column, std::string token_next_column,
    std::string token_previous_column, std::optional<std::string> target_column,
    std::optional<std::unordered_map<std::string, uint32_t>> tag_to_label)
    : _source_column(std::move(source_column)),
      _token_column(std::move(token_column)),
      _token_next_column(std::move(token_next_column)),
      _token_previous_column(std::move(token_previous_column)),
      _target_column(std::move(target_column)),
      _tag_to_label(std::move(tag_to_label)) {}

NerTokenFromStringArray::NerTokenFromStringArray(const ar::Archive& archive)
    : _source_column(archive.getAs<std::string>("source_column")),
      _token_column(archive.getAs<std::string>("token_column")),
      _token_next_column(archive.getAs<std::string>("token_next_column")),
      _token_previous_column(archive.getAs<std::string>("token_previous_column")),
      _target_column(archive.getOpt<std::string>("target_column")),
      _tag_to_label(archive.getOpt<std::unordered_map<std::string, uint32_t>>("tag_to_label")) {}

ColumnMap NerTokenFromStringArray::apply(ColumnMap columns, State&) const {
  const auto sentences = columns.getArrayColumn<std::string>(_source_column);
  const auto tag_rows =
      _target_column ? columns.getArrayColumn<std::string>(*_target_column) : nullptr;
  // Labels need both the tag column and the map; with only one of them set, no label column comes
  // out.
  const bool with_labels = tag_rows && _tag_to_label;

  const size_t num_rows = sentences->numRows();
  // offsets[row] is where a sentence's tokens start, and the extra last entry is the total.
  // Sentences of 3, 0 and 2 tokens give 0, 3, 3, 5; without rows the total is 0.
  std::vector<size_t> offsets(num_rows + 1, 0);
  for (size_t row = 0; row < num_rows; row++) {
    offsets[row + 1] = offsets[row] + sentences->row(row).size();
  }

  std::vector<std::string> tokens(offsets.back());
  std::vector<std::string> next_tokens(offsets.back());
  std::vector<std::string> previous_tokens(offsets.back());
  std::vector<uint32_t> labels(offsets.back(), 0);
  // The vectors already have their full size and each row writes only its own slice, so rows can
  // be handled in any order without locking.
  forEachRow(num_rows, [&](size_t row) {
    const RowView<std::string> sentence = sentences->row(row);
    const size_t length = sentence.size();
    for (size_t j = 0; j < length; j++) {
      const size_t position = offsets[row] + j;
      // Neighbours come from the same sentence only; a one-token sentence gets the filler on both
      // sides.
      next_tokens[position] = j + 1 < length ? sentence[j + 1] : kFillerToken;
      previous_tokens[position] = j > 0 ? sentence[j - 1] : kFillerToken;
      tokens[position] = sentence[j];
      if (with_labels) {
        labels[position] = labelOf(tag_rows->row(row)[j]);
      }
    }
  });

  ColumnMap::NamedColumns output;
  output.emplace(_token_column, ValueColumn<std::string>::make(std::move(tokens)));
  output.emplace(_token_next_column, ValueColumn<std::string>::make(std::move(next_tokens)));
  output.emplace(_token_previous_column,
                 ValueColumn<std::string>::make(std::move(previous_tokens)));
  if (with_labels) {
    // The labels take the name of the tag column, which is free because the output map is built
    // anew rather than added to the input.
    output.emplace(*_target_column, ValueColumn<uint32_t>::make(std::move(labels), labelDim()));
  }
  return ColumnMap(std::move(output));
}

// Dereferences the optional map without a check, so callers must make sure it is set; apply does
// so through with_labels.
uint32_t NerTokenFromStringArray::labelOf(const std::string& tag) const {
  const auto label = _tag_to_label->find(tag);
  if (label == _tag_to_label->end()) {
    throw std::out_of_range("String not found in label map: " + tag);
  }
  return label->second;
}

// Labels 0, 1 and 4 give 5, gaps included, and an empty map gives 1. The cast comes before the
// addition so that the sum is not done in 32 bits, where the largest label would wrap to 0.
size_t NerTokenFromStringArray::labelDim() const {
  uint32_t largest = 0;
  for (const auto& [tag, label] : *_tag_to_label) {
    largest = std::max(largest, label);
  }
  return static_cast<size_t>(largest) + 1;
}

ar::ArchivePtr NerTokenFromStringArray::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("ner_token_from_string_array"));
  map->set("source_column", ar::str(_source_column));
  map->set("token_column", ar::str(_token_column));
  map->set("token_next_column", ar::str(_token_next_column));
  map->set("token_previous_column", ar::str(_token_previous_column));
  // Unset options are left out rather than written empty, so that the archive constructor reads
  // them back as unset.
  if (_target_column) {
    map->set("target_column", ar::str(*_target_column));
  }
  if (_tag_to_label) {
    map->set("tag_to_label", ar::mapStrU32(*_tag_to_label));
  }
  return map;
}

}  // namespace kestrin::data
