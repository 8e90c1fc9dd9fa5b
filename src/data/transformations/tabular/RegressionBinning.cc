/*
 * Cuts a float column into equal-width bins and gives each row the labels around its bin, so that
 * a regression target can be learned as classes. apply goes through the rows twice: bin finds each
 * row's centre, then, once applyBytes has sized the result, labelRange gives the labels to write.
 * Both public ways of constructing end in one private constructor, while binary loading fills the
 * fields directly; either way validate runs, and the casts in bin and labelRange rely on it. The
 * methods used after that change no field, and apply ignores the State.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/tabular/RegressionBinning.h"

#include <cereal/types/string.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

namespace {

// The key must equal the "type" that toArchive writes, or saved binnings would find no reader.
const Transformation::ArchiveReaders::Registration kRegressionBinningReader(
    "regression_binning", Transformation::ArchiveReaders::construct<RegressionBinning>);

// A NaN bound passes this comparison and is left to validate, as are a num_bins of 0 and a max -
// min beyond the float range, which makes the width infinite. For 0 to 10 in 5 bins the width is
// 2.
float binsizeOf(float min, float max, uint64_t num_bins) {
  if (max <= min) {
    throw std::invalid_argument("min must be < max in RegressionBinning.");
  }
  return (max - min) / static_cast<float>(num_bins);
}

}  // namespace

RegressionBinning::RegressionBinning(std::string input_column, std::string output_column, float min,
                                     float max, uint64_t num_bins, uint32_t correct_label_radius)
    : RegressionBinning(std::move(input_column), std::move(output_column), min, max,
                        binsizeOf(min, max, num_bins), num_bins, correct_label_radius) {}

// The stored width is used rather than derived again, so a reloaded binning puts values in the
// same bins as the saved one.
RegressionBinning::RegressionBinning(const ar::Archive& archive)
    : RegressionBinning(
          archive.getAs<std::string>("input_column"), archive.getAs<std::string>("output_column"),
          archive.getAs<float>("min"), archive.getAs<float>("max"), archive.getAs<float>("binsize"),
          archive.getAs<uint64_t>("num_bins"), archive.getAs<uint64_t>("correct_label_radius")) {}

RegressionBinning::RegressionBinning(std::string input_column, std::string output_column, float min,
                                     float max, float binsize, uint64_t num_bins,
                                     uint64_t correct_label_radius)
    : _input_column(std::move(input_column)),
      _output_column(std::move(output_column)),
      _min(min),
      _max(max),
      _binsize(binsize),
      _num_bins(num_bins),
      _correct_label_radius(util::checkedNarrow(correct_label_radius, "correct_label_radius")) {
  validate();
}

ColumnMap RegressionBinning::apply(ColumnMap columns, State&) const {
  auto targets = columns.getValueColumn<float>(_input_column);
  std::vector<uint32_t> centers(columns.numRows());
  forEachRow(columns.numRows(), [&](size_t row) {
    const float value = targets->value(row);
    // bin rejects NaN too, but only here are the row and column known for the message.
    if (std::isnan(value)) {
      throw std::invalid_argument("Cannot bin the NaN value in row " + std::to_string(row) +
                                  " of column '" + _input_column + "' in RegressionBinning.");
    }
    centers[row] = bin(value);
  });
  // A stored radius may give every row billions of labels: the rows' total
  // is checked before any of them is written.
  util::checkedArrayBytes({applyBytes(centers, columns)}, 1, "correct_label_radius");
  std::vector<std::vector<uint32_t>> labels(columns.numRows());
  forEachRow(columns.numRows(), [&](size_t row) {
    const auto [low, high] = labelRange(centers[row]);
    // Both ends count, so a row has at least one label: its own bin.
    labels[row].reserve(uint64_t(high) - low + 1);
    for (uint64_t label = low; label <= high; label++) {
      labels[row].push_back(static_cast<uint32_t>(label));
    }
  });
  // num_bins becomes the column's dimension; labelRange keeps every label below it.
  columns.setColumn(_output_column, ArrayColumn<uint32_t>::make(std::move(labels), _num_bins));
  return columns;
}

uint64_t RegressionBinning::applyBytes(const std::vector<uint32_t>& centers,
                                       const ColumnMap& columns) const {
  uint64_t num_labels = 0;
  for (uint32_t center : centers) {
    const auto [low, high] = labelRange(center);
    // A count too large for 64 bits is reported as the largest uint64, so a wrapped sum cannot
    // pass for a small request.
    if (__builtin_add_overflow(num_labels, uint64_t(high) - low + 1, &num_labels)) {
      return std::numeric_limits<uint64_t>::max();
    }
  }
  // Each row's labels are reserved exactly, in a list of their own, beside
  // the rows' bins.
  const uint64_t per_row = sizeof(uint32_t) + sizeof(std::vector<uint32_t>);
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(num_labels, sizeof(uint32_t), &bytes) ||
      __builtin_add_overflow(bytes, centers.size() * per_row, &bytes) ||
      __builtin_add_overflow(bytes, columns.newColumnBytes(_output_column), &bytes)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return bytes;
}

// Cuts the window off at the first and last bin instead of shifting it: with 10 bins and a radius
// of 2, centre 1 gives 0 to 3 and centre 9 gives 7 to 9.
std::pair<uint32_t, uint32_t> RegressionBinning::labelRange(uint32_t center) const {
  const auto last = static_cast<uint32_t>(_num_bins - 1);
  // The comparison comes first because an unsigned subtraction below 0 would wrap to a huge label.
  const uint32_t low = center >= _correct_label_radius ? center - _correct_label_radius : 0;
  // Added in 64 bits, since centre plus radius may pass 2^32 before the minimum brings it back.
  const auto high =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t(center) + _correct_label_radius, last));
  return {low, high};
}

ar::ArchivePtr RegressionBinning::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("regression_binning"));
  map->set("input_column", ar::str(_input_column));
  map->set("output_column", ar::str(_output_column));
  map->set("min", ar::f32(_min));
  map->set("max", ar::f32(_max));
  map->set("binsize", ar::f32(_binsize));
  map->set("num_bins", ar::u64(_num_bins));
  map->set("correct_label_radius", ar::u64(_correct_label_radius));
  return map;
}

uint32_t RegressionBinning::bin(float value) const {
  if (std::isnan(value)) {
    throw std::invalid_argument("Cannot bin a NaN value in RegressionBinning.");
  }
  // std::clamp needs its lower bound not above its upper one, which a stored max below min would
  // break; hence the inner minimum. Infinite values end up at a bound here.
  const float clamped = std::clamp(value, std::min(_min, _max), _max);
  // With min 0 and width 2, a value of 7 is at position 3.5 and falls in bin 3. With 5 bins, the
  // maximum 10 is at position 5, which the last line brings down to bin 4.
  const float position = (clamped - _min) / _binsize;
  const auto last = static_cast<uint32_t>(_num_bins - 1);
  // A position past 32 bits, or below 0 under a stored max below min, has no
  // defined conversion. Inside, the bin is compared as an integer: the last
  // bin as a float may round up past positions below it.
  if (!(position > 0)) {
    return 0;
  }
  if (position >= 0x1p32F) {
    return last;
  }
  return std::min(static_cast<uint32_t>(position), last);
}

// The bin is not checked against num_bins; validate vouches only for the centres below it.
float RegressionBinning::binCenter(uint32_t bin) const {
  return (static_cast<float>(bin) + 0.5F) * _binsize + _min;
}

template <class BinaryArchive>
void RegressionBinning::serialize(BinaryArchive& archive) {
  // The order of the fields is the binary layout: changing it makes saved data unreadable.
  archive(_input_column, _output_column, _min, _max, _binsize, _num_bins, _correct_label_radius);
  // Loading starts from the default constructor, which checks nothing, so the loaded fields are
  // checked here.
  if constexpr (BinaryArchive::is_loading::value) {
    validate();
  }
}

void RegressionBinning::validate() const {
  // These two checks come first because the last one, like bin and labelRange, casts num_bins - 1
  // to 32 bits: 0 would wrap and a larger count would be cut.
  util::validateGreaterThanZero(_num_bins, "num_bins");
  util::checkedNarrow(_num_bins, "num_bins");
  util::validateFinite(_min, "min");
  util::validateFinite(_max, "max");
  util::validatePositive(_binsize, "binsize");
  util::validateFinite(_binsize, "binsize");
  // With a finite min and a binsize above 0, no centre lies below min and
  // they rise with the bin, so only the last one can overflow.
  util::validateFinite(binCenter(static_cast<uint32_t>(_num_bins - 1)),
                       "min + (num_bins - 0.5) * binsize");
}

KESTRIN_AR_INSTANTIATE_SERIALIZE(RegressionBinning)

}  // namespace kestrin::data

// cereal writes this name into binary archives to find the type again when loading through a base
// pointer, so it must stay the same.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::RegressionBinning, "kestrin::data::RegressionBinning")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation,
                                     kestrin::data::RegressionBinning)
