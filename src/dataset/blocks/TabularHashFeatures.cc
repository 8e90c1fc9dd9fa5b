/*
 * Hashes the cells of a row into sparse counts over a fixed index range. The constructor gives
 * each column a salt, and features() turns the non-empty cells into salted tokens, then the tokens
 * or their pairs into indices that remember their columns. Both writeSegment and explainFeature go
 * through features(), so an explanation is found by recomputing the row and searching for the
 * index. Salts are saved with the columns, so a loaded block does not draw them again.
 */
#include "archive/BinaryArchives.h"

#include "dataset/blocks/TabularHashFeatures.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/utility.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "dataset/TokenHashing.h"
#include "hashing/HashCombine.h"
#include "hashing/MurmurHash.h"
#include "utils/parsing/NumberParsing.h"
#include "utils/parsing/Validation.h"

namespace kestrin::dataset {
namespace {

// Changing this gives newly built blocks other salts, and so other features, while loaded blocks
// keep the salts they stored.
constexpr uint32_t kSaltSeed = 2948;

// The bin of a numeric cell. Bins are rounded, not floored, as trained
// models expect: the upper half of the last bin below max gives num_bins.
uint32_t numericBin(const TabularColumn& column, const std::string& cell) {
  // A cell that yields no number counts as 0 and then meets the range checks like any other value:
  // with a range of 10 to 20 it lands in bin 0. NaN gets the same treatment, since it would pass
  // both comparisons below unnoticed.
  double x = util::readFloatPrefix(cell).value_or(0);
  if (std::isnan(x)) {
    x = 0;
  }
  const auto [min, max] = column.range.value();
  if (x < min) {
    return 0;
  }
  if (x >= max) {
    return column.num_bins.value() - 1;
  }
  // With a range of 0 to 10 and 5 bins the size is 2: 0.9 gives bin 0, 1 gives bin 1 and 9.5 gives
  // bin 5, whereas 10 was caught above and gives bin 4.
  const double bin_size = column.bin_size.value();
  if (bin_size == 0) {
    return 0;
  }
  // Saturated, so a stored bin size far below the range stays defined.
  const double rounded = std::round((x - min) / bin_size);
  // Just under 2^63, about 9.22e18, so the cast to int64_t is defined. NaN, which infinite bounds
  // can produce, is handled separately because clamping would let it through. The final cast keeps
  // the low 32 bits.
  constexpr double kLimit = 9.2e18;
  const int64_t bin =
      std::isnan(rounded) ? 0 : static_cast<int64_t>(std::clamp(rounded, -kLimit, kLimit));
  return static_cast<uint32_t>(bin);
}

uint32_t columnValue(const TabularColumn& column, const std::string& cell) {
  switch (column.type) {
    case TabularDataType::Categorical:
      return hashing::MurmurHash(cell.data(), static_cast<uint32_t>(cell.size()), kTokenHashSeed);
    case TabularDataType::Numeric:
      return numericBin(column, cell);
  }
  // Reached only by a value outside the enum, which an archive can hold because loading does not
  // check the type.
  throw std::invalid_argument("Column type was expected to be numeric or categorical.");
}

}  // namespace

TabularColumn TabularColumn::Numeric(ColumnIdentifier identifier, std::pair<double, double> range,
                                     uint32_t num_bins) {
  const double bin_size = (range.second - range.first) / num_bins;
  return {std::move(identifier), TabularDataType::Numeric, range, num_bins, bin_size};
}

TabularColumn TabularColumn::Categorical(ColumnIdentifier identifier) {
  return {std::move(identifier), TabularDataType::Categorical, std::nullopt, std::nullopt,
          std::nullopt};
}

template <class Archive>
void TabularColumn::serialize(Archive& archive) {
  archive(identifier, type, range, num_bins, bin_size);
}

TabularHashFeatures::TabularHashFeatures(const std::vector<TabularColumn>& columns,
                                         uint32_t output_range, bool with_pairgrams)
    : _output_range(output_range), _with_pairgrams(with_pairgrams) {
  util::validateGreaterThanZero(_output_range, "output_range");
  std::mt19937 salts(kSaltSeed);
  for (const TabularColumn& column : columns) {
    // The standard fixes the outputs of std::mt19937, so the salts agree across platforms. They
    // depend on position: inserting a column shifts the salts of the columns after it.
    _columns.emplace_back(column, static_cast<uint32_t>(salts()));
  }
}

std::vector<ColumnIdentifier*> TabularHashFeatures::columnIdentifiers() {
  std::vector<ColumnIdentifier*> identifiers;
  for (auto& [column, salt] : _columns) {
    // These pointers lead into _columns and dangle once that vector is replaced, as load does.
    identifiers.push_back(&column.identifier);
  }
  return identifiers;
}

std::vector<TabularHashFeatures::Feature> TabularHashFeatures::features(
    const ColumnarInputSample& row, std::vector<std::string>& cells) const {
  std::vector<uint32_t> tokens;
  std::vector<size_t> token_columns;
  for (size_t i = 0; i < _columns.size(); i++) {
    const auto& [column, salt] = _columns[i];
    // Stored even when empty, so that cells[i] stays the cell of _columns[i]; explainFeature
    // relies on this, and on passing in an empty vector.
    cells.push_back(row.column(column.identifier));
    if (cells.back().empty()) {
      continue;
    }
    tokens.push_back(hashing::combineHashes(columnValue(column, cells.back()), salt));
    // Skipped cells make token positions differ from column positions: for the cells "a", "" and
    // "b" this holds 0 and 2.
    token_columns.push_back(i);
  }
  std::vector<Feature> features;
  for (size_t i = 0; i < tokens.size(); i++) {
    if (!_with_pairgrams) {
      features.push_back({tokens[i] % _output_range, token_columns[i], token_columns[i]});
      continue;
    }
    // j runs up to and including i, so a token is also paired with itself and each unordered pair
    // appears once, earlier column first. Three tokens give 1 + 2 + 3 = 6 features.
    for (size_t j = 0; j <= i; j++) {
      features.push_back({hashing::combineHashes(tokens[j], tokens[i]) % _output_range,
                          token_columns[j], token_columns[i]});
    }
  }
  return features;
}

Explanation TabularHashFeatures::explainFeature(uint32_t index_within_block,
                                                const ColumnarInputSample& row) {
  std::vector<std::string> cells;
  const ColumnIdentifier* first = nullptr;
  const ColumnIdentifier* second = nullptr;
  std::string first_cell;
  std::string second_cell;
  // Different features can fall on one index after the modulo; without a break, the last match is
  // the one reported.
  for (const Feature& feature : features(row, cells)) {
    if (feature.index == index_within_block) {
      first = &_columns[feature.first].first.identifier;
      second = &_columns[feature.second].first.identifier;
      first_cell = cells[feature.first];
      second_cell = cells[feature.second];
    }
  }
  // No feature of the row has the index: the missing name is reported.
  static const ColumnIdentifier kNoColumn;
  if (!first) {
    first = second = &kNoColumn;
  }
  Explanation explanation;
  // Holds for a single token, for a token paired with itself and when nothing matched.
  if (*first == *second) {
    explanation.column_name = first->name();
    explanation.keyword = first_cell;
  } else {
    explanation.column_name = first->name() + "," + second->name();
    explanation.keyword = first_cell + "," + second_cell;
  }
  return explanation;
}

void TabularHashFeatures::writeSegment(const ColumnarInputSample& row,
                                       SegmentedFeatureVector& vector) {
  std::vector<std::string> cells;
  std::vector<uint32_t> indices;
  for (const Feature& feature : features(row, cells)) {
    indices.push_back(feature.index);
  }
  // Features that collide on an index are merged into one entry with their count.
  for (const auto& [index, count] : countIndices(indices)) {
    vector.addSparseFeatureToSegment(index, count);
  }
}

template <class Archive>
void TabularHashFeatures::save(Archive& archive) const {
  archive(cereal::base_class<Block>(this), _columns, _output_range, _with_pairgrams);
}

template <class Archive>
void TabularHashFeatures::load(Archive& archive) {
  // Two absent identifier parts, the type, three absent optionals, the salt.
  constexpr uint64_t kMinColumnBytes = 2 + 4 + 3 + 4;
  archive(cereal::base_class<Block>(this));
  // The count is checked against at least 13 bytes per column before the vector is allocated, so a
  // corrupt count cannot demand huge memory. The loop then reads the pairs as cereal writes the
  // elements of a vector.
  std::vector<std::pair<TabularColumn, uint32_t>> columns(ar::loadCount(archive, kMinColumnBytes));
  for (auto& column : columns) {
    archive(column);
  }
  archive(_output_range, _with_pairgrams);
  util::validateGreaterThanZero(_output_range, "output_range");
  // Replaced last, so a failed read leaves the former columns in place.
  _columns = std::move(columns);
}

}  // namespace kestrin::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::TabularHashFeatures,
                               "kestrin::dataset::TabularHashFeatures")
