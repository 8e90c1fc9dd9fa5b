/*
 * Cuts token sequences into windows of doubling length, to be used as features for predicting the
 * next token. For training, apply first counts the samples each row will yield, then fills
 * preallocated windows and targets at those offsets, and returns them in a new map. For inference,
 * inferenceFeaturization takes windows from whole rows and adds them to the given columns. Both
 * paths name their columns through windowColumns, so the names match. The block length and the
 * window count both follow from the number of intervals, which is validated on construction and
 * again after binary loading.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/sequence/DyadicInterval.h"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include <algorithm>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/columns/ValueColumn.h"

namespace kestrin::data {

namespace {

const Transformation::ArchiveReaders::Registration kDyadicIntervalReader(
    "dyadic_interval", Transformation::ArchiveReaders::construct<DyadicInterval>);

// A block longer than 2^63 + 1 tokens has no 64-bit length.
constexpr uint64_t kMaxIntervals = 64;

using Rows = std::vector<std::vector<uint32_t>>;

}  // namespace

// One list of rows per window length, from the end and from the start.
struct DyadicInterval::Windows {
  // The outer index is the interval and the inner one the sample or row. Without bidirectional
  // windows from_start has no intervals at all, which windowColumns relies on.
  Windows(uint64_t n_intervals, bool bidirectional, size_t num_rows)
      : from_end(n_intervals, Rows(num_rows)),
        from_start(bidirectional ? n_intervals : 0, Rows(num_rows)) {}

  std::vector<Rows> from_end;
  std::vector<Rows> from_start;
};

DyadicInterval::DyadicInterval(std::string input_column, std::optional<std::string> context_column,
                               std::optional<std::string> prompt_column,
                               std::string output_interval_prefix, std::string target_column,
                               uint64_t n_intervals, bool is_bidirectional)
    : _input_column(std::move(input_column)),
      _context_column(std::move(context_column)),
      _prompt_column(std::move(prompt_column)),
      _output_interval_prefix(std::move(output_interval_prefix)),
      _target_column(std::move(target_column)),
      _is_bidirectional(is_bidirectional),
      _n_intervals(n_intervals) {
  validate();
}

DyadicInterval::DyadicInterval(const ar::Archive& archive)
    : DyadicInterval(
          archive.getAs<std::string>("input_column"), archive.getOpt<std::string>("context_column"),
          archive.getOpt<std::string>("prompt_column"),
          archive.getAs<std::string>("output_interval_prefix"),
          archive.getAs<std::string>("target_column"), archive.getAs<uint64_t>("n_intervals"),
          archive.getAs<bool>("is_bidirectional")) {}

ColumnMap DyadicInterval::apply(ColumnMap columns, State&) const {
  auto inputs = columns.getArrayColumn<uint32_t>(_input_column);
  ArrayColumnBasePtr<uint32_t> contexts;
  if (_context_column) {
    contexts = columns.getArrayColumn<uint32_t>(*_context_column);
  }
  ArrayColumnBasePtr<uint32_t> prompts;
  if (_prompt_column) {
    prompts = columns.getArrayColumn<uint32_t>(*_prompt_column);
  }

  const size_t num_rows = inputs->numRows();
  // Running totals give each row its own range of samples, offsets[row] up to offsets[row + 1], so
  // the loop below can write a row without knowing how far the others got. The last entry is the
  // total.
  std::vector<size_t> offsets(num_rows + 1, 0);
  for (size_t row = 0; row < num_rows; row++) {
    const size_t context_length = contexts ? contexts->row(row).size() : 0;
    offsets[row + 1] = offsets[row] + sampleCount(inputs->row(row).size(), context_length);
  }

  const size_t num_samples = offsets.back();
  Windows windows(_n_intervals, _is_bidirectional, num_samples);
  std::vector<uint32_t> targets(num_samples, 0);
  Rows prompt_rows(prompts ? num_samples : 0);
  const uint64_t block = blockLength();

  forEachRow(num_rows, [&](size_t row) {
    std::vector<uint32_t> sequence;
    if (contexts) {
      const auto context = contexts->row(row);
      sequence.assign(context.begin(), context.end());
    }
    // Taken before the input is appended, this is the position of the first input token, and so
    // the earliest possible target.
    const size_t context_length = sequence.size();
    const auto input = inputs->row(row);
    sequence.insert(sequence.end(), input.begin(), input.end());

    size_t sample = offsets[row];
    // Blocks are counted from the start of the joined sequence, so context tokens take up room in
    // them. A block that lies wholly inside the context yields no samples.
    for (uint64_t start = 0; start < sequence.size(); start += block) {
      const uint64_t end = std::min<uint64_t>(sequence.size(), start + block);
      // A block's first token has nothing before it in the block and is never a target. The number
      // of passes here must equal sampleCount for the row, or samples would spill into the next
      // row's range.
      for (uint64_t position = std::max<uint64_t>(context_length, start + 1); position < end;
           position++, sample++) {
        for (uint64_t i = 0; i < _n_intervals; i++) {
          // Windows stop at the block start. For three intervals and the block 10, 11, 12, 13, 14,
          // the target 13 has three tokens before it: from_end holds 12, then 11 12, then 10 11
          // 12, and from_start holds 10, then 10 11, then 10 11 12. The length is at least 1
          // because the position lies past the start, and neither side can include the target.
          const uint64_t length = std::min<uint64_t>(uint64_t(1) << i, position - start);
          windows.from_end[i][sample].assign(sequence.begin() + (position - length),
                                             sequence.begin() + position);
          if (_is_bidirectional) {
            windows.from_start[i][sample].assign(sequence.begin() + start,
                                                 sequence.begin() + (start + length));
          }
        }
        targets[sample] = sequence[position];
        if (prompts) {
          // The prompt belongs to the whole row, so it is repeated for each sample the row yields.
          const auto prompt = prompts->row(row);
          prompt_rows[sample].assign(prompt.begin(), prompt.end());
        }
      }
    }
  });

  const auto dim = inputs->dim();
  // One row can become many samples or none, so the result is a new map and not an addition to the
  // input columns.
  ColumnMap samples = windowColumns(std::move(windows), dim);
  samples.setColumn(_target_column, ValueColumn<uint32_t>::make(std::move(targets), dim));
  if (prompts) {
    samples.setColumn(*_prompt_column,
                      ArrayColumn<uint32_t>::make(std::move(prompt_rows), prompts->dim()));
  }
  return samples;
}

ColumnMap DyadicInterval::inferenceFeaturization(ColumnMap columns) const {
  auto inputs = columns.getArrayColumn<uint32_t>(_input_column);
  Windows windows(_n_intervals, _is_bidirectional, inputs->numRows());
  forEachRow(inputs->numRows(), [&](size_t row) {
    const auto tokens = inputs->row(row);
    for (uint64_t i = 0; i < _n_intervals; i++) {
      // A row shorter than the window gives what it has: with 3 tokens, the window of 4 holds
      // those 3, and an empty row gives empty windows. The cap also keeps the subtraction below
      // from wrapping.
      const size_t length = std::min<uint64_t>(uint64_t(1) << i, tokens.size());
      windows.from_end[i][row] = tokens.range(tokens.size() - length, tokens.size());
      if (_is_bidirectional) {
        windows.from_start[i][row] = tokens.range(0, length);
      }
    }
  });
  // Here there is one window per input row, so the new columns line up with the existing ones.
  for (auto& [name, column] : windowColumns(std::move(windows), inputs->dim())) {
    columns.setColumn(name, column);
  }
  return columns;
}

ar::ArchivePtr DyadicInterval::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("dyadic_interval"));
  if (_prompt_column) {
    map->set("prompt_column", ar::str(*_prompt_column));
  }
  if (_context_column) {
    map->set("context_column", ar::str(*_context_column));
  }
  map->set("input_column", ar::str(_input_column));
  map->set("output_interval_prefix", ar::str(_output_interval_prefix));
  map->set("target_column", ar::str(_target_column));
  map->set("is_bidirectional", ar::boolean(_is_bidirectional));
  map->set("n_intervals", ar::u64(_n_intervals));
  return map;
}

template <class BinaryArchive>
void DyadicInterval::serialize(BinaryArchive& archive) {
  // The order of these fields is the binary layout, and it differs from the declaration order in
  // the class. Changing it would make saved bodies unreadable.
  archive(_input_column, _context_column, _output_interval_prefix, _target_column, _n_intervals,
          _is_bidirectional, _prompt_column);
  // Loading fills a default-built object whose interval count starts at 0, so the constructor's
  // check has to be repeated here.
  if constexpr (BinaryArchive::is_loading::value) {
    validate();
  }
}

void DyadicInterval::validate() const {
  // Both limits protect the shifts: 0 would make the shift in blockLength wrap to a huge amount,
  // and 65 would shift a 64-bit value by 64, which C++ leaves undefined.
  if (_n_intervals == 0 || _n_intervals > kMaxIntervals) {
    throw std::invalid_argument("Invalid parameter: n_intervals must be between 1 and 64.");
  }
}

std::string DyadicInterval::columnName(const std::string& side, uint64_t interval) const {
  return _output_interval_prefix + side + std::to_string(uint64_t(1) << interval);
}

// Counts the input positions that are not the first of a block, without walking them. The input
// first fills up the block the context left open, where each token is a target; after that, each
// block begun costs one token. With blocks of 5, a context of 3 and an input of 9, first is 2 and
// rest is 7, which begins 2 blocks, so the result is 2 + 7 - 2 = 7.
size_t DyadicInterval::sampleCount(size_t input_length, size_t context_length) const {
  const uint64_t block = blockLength();
  const uint64_t into_block = context_length % block;
  const uint64_t first = into_block != 0 ? std::min<uint64_t>(block - into_block, input_length) : 0;
  const uint64_t rest = input_length - first;
  return first + rest - (rest + block - 1) / block;
}

ColumnMap DyadicInterval::windowColumns(Windows&& windows, std::optional<size_t> dim) const {
  ColumnMap::NamedColumns named;
  for (uint64_t i = 0; i < _n_intervals; i++) {
    named[columnName("from_end_", i)] =
        ArrayColumn<uint32_t>::make(std::move(windows.from_end[i]), dim);
  }
  // The bound is the vector's own size, so a one-sided transformation adds no from_start columns.
  for (uint64_t i = 0; i < windows.from_start.size(); i++) {
    named[columnName("from_start_", i)] =
        ArrayColumn<uint32_t>::make(std::move(windows.from_start[i]), dim);
  }
  return ColumnMap(std::move(named));
}

// The body of serialize is in this source file, so the archive types that other files use must be
// instantiated here.
KESTRIN_AR_INSTANTIATE_SERIALIZE(DyadicInterval)

}  // namespace kestrin::data
