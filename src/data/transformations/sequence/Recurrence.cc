/*
 * Unrolls sequence rows into one row per prediction step, with 32-bit labels that hold both the
 * token and its step. apply first sizes the output with stepCount and running offsets, then fills
 * prefixes and labels, and finally repeats the remaining columns through a permutation. toLabel
 * and isEOS rely on the same layout, blocks of _target_vocab_size + 1 labels, so they must change
 * together. Construction and binary loading both end in validate, which bounds that label space.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/sequence/Recurrence.h"

#include <cereal/types/string.hpp>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/columns/ValueColumn.h"

namespace kestrin::data {

namespace {

// The name must equal the "type" that toArchive writes, since it selects the archive constructor
// on reading.
const Transformation::ArchiveReaders::Registration kRecurrenceReader(
    "recurrence", Transformation::ArchiveReaders::construct<Recurrence>);

// Held in 64 bits because 2^32 itself does not fit a uint32_t.
constexpr uint64_t kLabelSpace = uint64_t(1) << 32;

}  // namespace

Recurrence::Recurrence(std::string source_input_column, std::string target_input_column,
                       std::string source_output_column, std::string target_output_column,
                       uint64_t target_vocab_size, uint64_t max_seq_len)
    : _source_input_column(std::move(source_input_column)),
      _target_input_column(std::move(target_input_column)),
      _source_output_column(std::move(source_output_column)),
      _target_output_column(std::move(target_output_column)),
      _target_vocab_size(target_vocab_size),
      _max_seq_len(max_seq_len) {
  validate();
}

Recurrence::Recurrence(const ar::Archive& archive)
    : Recurrence(archive.getAs<std::string>("source_input_column"),
                 archive.getAs<std::string>("target_input_column"),
                 archive.getAs<std::string>("source_output_column"),
                 archive.getAs<std::string>("target_output_column"),
                 archive.getAs<uint64_t>("target_vocab_size"),
                 archive.getAs<uint64_t>("max_seq_len")) {}

ColumnMap Recurrence::apply(ColumnMap columns, State&) const {
  auto source = columns.getArrayColumn<uint32_t>(_source_input_column);
  auto target = columns.getArrayColumn<uint32_t>(_target_input_column);
  checkTargetDimension(*target);

  const size_t num_rows = source->numRows();
  // Input row r owns output rows offsets[r] up to, but not including, offsets[r + 1]. With a
  // _max_seq_len of 3, rows of 1 and 5 tokens take 2 and 3 steps, so offsets is {0, 2, 5}. These
  // disjoint slices let each row be filled independently of the others.
  std::vector<size_t> offsets(num_rows + 1, 0);
  for (size_t row = 0; row < num_rows; row++) {
    offsets[row + 1] = offsets[row] + stepCount(source->row(row).size());
  }

  std::vector<std::vector<uint32_t>> prefixes(offsets.back());
  std::vector<uint32_t> labels(offsets.back(), 0);
  forEachRow(num_rows, [&](size_t row) {
    const auto tokens = source->row(row);
    const auto targets = target->row(row);
    // Must precede the step loop, which indexes targets by the length of tokens.
    if (tokens.size() != targets.size()) {
      throw std::invalid_argument("Recurrence error: source is not the same size as target (" +
                                  std::to_string(tokens.size()) + " vs. " +
                                  std::to_string(targets.size()) + ") in row " +
                                  std::to_string(row) + ".");
    }
    const size_t steps = offsets[row + 1] - offsets[row];
    for (size_t step = 0; step < steps; step++) {
      const size_t out = offsets[row] + step;
      // The prefix leaves out the token at `step` itself, so step 0 has an empty input. A step is
      // at most tokens.size(), which keeps the end iterator in range.
      prefixes[out].assign(tokens.begin(), tokens.begin() + step);
      // The end token is reached only when the row has fewer than _max_seq_len tokens; a longer
      // row is cut off without one.
      const uint32_t token =
          step < tokens.size() ? targets[step] : static_cast<uint32_t>(_target_vocab_size);
      labels[out] = toLabel(token, step);
    }
  });

  // Names the input row that each output row copies: offsets {0, 2, 5} give {0, 0, 1, 1, 1}.
  std::vector<size_t> permutation(offsets.back());
  forEachRow(num_rows, [&](size_t row) {
    std::fill(permutation.begin() + offsets[row], permutation.begin() + offsets[row + 1], row);
  });
  ColumnMap unrolled = columns.permute(permutation);

  // The new columns are set after permute because they already have the unrolled number of rows.
  unrolled.setColumn(_source_output_column,
                     ArrayColumn<uint32_t>::make(std::move(prefixes), source->dim()));
  unrolled.setColumn(
      _target_output_column,
      ValueColumn<uint32_t>::make(std::move(labels), (_target_vocab_size + 1) * _max_seq_len));
  return unrolled;
}

ar::ArchivePtr Recurrence::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("recurrence"));
  map->set("source_input_column", ar::str(_source_input_column));
  map->set("target_input_column", ar::str(_target_input_column));
  map->set("source_output_column", ar::str(_source_output_column));
  map->set("target_output_column", ar::str(_target_output_column));
  map->set("target_vocab_size", ar::u64(_target_vocab_size));
  map->set("max_seq_len", ar::u64(_max_seq_len));
  return map;
}

// The end token is the last label of a block: with a vocabulary of 4, blocks are 5 wide and labels
// 4, 9 and 14 all mark an end.
bool Recurrence::isEOS(uint32_t label) const {
  return label % (_target_vocab_size + 1) == _target_vocab_size;
}

uint32_t Recurrence::toLabel(uint32_t token, size_t position) const {
  // With a vocabulary of 4 and a _max_seq_len of 3, token 2 gets 2 + 5 * 1 = 7 at position 1, and
  // 2 + 5 * 2 = 12 at position 2 and at every later one.
  const uint64_t block = std::min<uint64_t>(position, _max_seq_len - 1);
  // 32-bit wrapping arithmetic, as saved labels were made.
  return static_cast<uint32_t>(token + (_target_vocab_size + 1) * block);
}

// The extra step is the one that predicts the end, so an empty row still yields one step when
// _max_seq_len is above 0.
size_t Recurrence::stepCount(size_t row_length) const {
  return static_cast<size_t>(std::min<uint64_t>(_max_seq_len, uint64_t(row_length) + 1));
}

template <class BinaryArchive>
void Recurrence::serialize(BinaryArchive& archive) {
  archive(_source_input_column, _target_input_column, _source_output_column, _target_output_column,
          _target_vocab_size, _max_seq_len);
  // Loading fills a default-constructed object and so bypasses the constructor's check.
  if constexpr (BinaryArchive::is_loading::value) {
    validate();
  }
}

// Testing _max_seq_len first also guards the division. For a length of 3, 2^32 / 3 rounds down to
// 1431655765, so the largest vocabulary accepted is 1431655764.
void Recurrence::validate() const {
  // (V + 1) * L <= 2^32, written so that neither side can overflow.
  if (_max_seq_len > 0 &&
      (_target_vocab_size >= kLabelSpace || _target_vocab_size + 1 > kLabelSpace / _max_seq_len)) {
    throw std::invalid_argument(
        "Invalid parameter: (target_vocab_size + 1) * max_seq_len must be at most 2^32.");
  }
}

// A wider target column could hold the token _target_vocab_size, whose label isEOS would take for
// the end of the sequence.
void Recurrence::checkTargetDimension(const Column& target) const {
  if (!target.dim()) {
    throw std::invalid_argument("Recurrence: Expected target column to have a dimension.");
  }
  if (*target.dim() != _target_vocab_size) {
    throw std::invalid_argument(
        "Recurrence: Expected target vocab size " + std::to_string(_target_vocab_size) +
        " but received target column with dimension " + std::to_string(*target.dim()));
  }
}

KESTRIN_AR_INSTANTIATE_SERIALIZE(Recurrence)

}  // namespace kestrin::data

// cereal writes this name for a polymorphic pointer and finds the type by it on loading, so
// renaming it makes earlier saves unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::Recurrence, "kestrin::data::Recurrence")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation, kestrin::data::Recurrence)
