/*
 * Builds hashed features from token columns and their pairs. apply hashes each column's token with
 * a salt, passes the hashes to dataset::pairgrams and folds the results into the hash range.
 * buildExplanationMap runs apply on its own input and matches features to texts purely by
 * position, so its loops depend on the order in which the pair-grams come out. validate checks the
 * range on construction and again after binary loading.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/tabular/CrossColumnPairgrams.h"

#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/transformations/ExplanationMap.h"
#include "data/transformations/tabular/TabularColumnSalt.h"
#include "dataset/TokenHashing.h"
#include "hashing/MurmurHash.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

namespace {

const Transformation::ArchiveReaders::Registration kCrossColumnPairgramsReader(
    "cross_column_pairgrams", Transformation::ArchiveReaders::construct<CrossColumnPairgrams>);

}  // namespace

CrossColumnPairgrams::CrossColumnPairgrams(std::vector<std::string> input_columns,
                                           std::string output_column, uint64_t hash_range)
    : _input_columns(std::move(input_columns)),
      _output_column(std::move(output_column)),
      _hash_range(hash_range) {
  validate();
}

CrossColumnPairgrams::CrossColumnPairgrams(const ar::Archive& archive)
    : CrossColumnPairgrams(archive.getAs<std::vector<std::string>>("input_columns"),
                           archive.getAs<std::string>("output_column"),
                           archive.getAs<uint64_t>("hash_range")) {}

ColumnMap CrossColumnPairgrams::apply(ColumnMap columns, State&) const {
  std::vector<ValueColumnBasePtr<uint32_t>> inputs;
  std::vector<uint32_t> salts;
  // salts[k] and inputs[k] belong to the same column. The salt comes from the column's name, so
  // the same token in two columns normally hashes differently, and renaming a column changes its
  // features.
  for (const auto& name : _input_columns) {
    salts.push_back(tabularColumnSalt(name));
    inputs.push_back(columns.getValueColumn<uint32_t>(name));
  }
  // Loses nothing, since validate refuses a range that does not fit 32 bits.
  const auto range = static_cast<uint32_t>(_hash_range);

  std::vector<std::vector<uint32_t>> rows(columns.numRows());
  forEachRow(columns.numRows(), [&](size_t row) {
    std::vector<uint32_t> hashed(inputs.size());
    for (size_t k = 0; k < inputs.size(); k++) {
      // The token's 4 bytes in memory, little-endian on every supported machine.
      const uint32_t token = inputs[k]->value(row);
      hashed[k] = hashing::MurmurHash(&token, sizeof(token), salts[k]);
    }
    // n columns give n * (n + 1) / 2 features, so 3 columns give 6 per row.
    rows[row] = dataset::pairgrams(hashed.data(), static_cast<uint32_t>(hashed.size()));
    dataset::modInPlace(rows[row], range);
  });

  columns.setColumn(_output_column, ArrayColumn<uint32_t>::make(std::move(rows), _hash_range));
  return columns;
}

void CrossColumnPairgrams::buildExplanationMap(const ColumnMap& input, State& state,
                                               ExplanationMap& explanations) const {
  // Only row 0 is explained, one text per input column in the order of _input_columns.
  std::vector<std::string> sources;
  for (const auto& name : _input_columns) {
    sources.push_back(explanations.explain(name, input.getValueColumn<uint32_t>(name)->value(0)));
  }
  const auto output = apply(input, state).getArrayColumn<uint32_t>(_output_column);
  const auto features = output->row(0);
  size_t position = 0;
  // Must follow the pair-gram order, b outside and a inside, for position to stay in step with
  // features. With two columns, position 0 is column 0 alone, position 1 is the pair and position
  // 2 is column 1 alone.
  for (size_t b = 0; b < sources.size(); b++) {
    for (size_t a = 0; a <= b; a++) {
      explanations.store(_output_column, features[position++],
                         a == b ? sources[b] : sources[a] + " and " + sources[b]);
    }
  }
}

ar::ArchivePtr CrossColumnPairgrams::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("cross_column_pairgrams"));
  map->set("input_columns", ar::vecStr(_input_columns));
  map->set("output_column", ar::str(_output_column));
  map->set("hash_range", ar::u64(_hash_range));
  return map;
}

template <class BinaryArchive>
void CrossColumnPairgrams::serialize(BinaryArchive& archive) {
  archive(_input_columns, _output_column, _hash_range);
  if constexpr (BinaryArchive::is_loading::value) {
    validate();
  }
}

// A range of 0 would make the modulo in apply divide by zero. The narrowed value is dropped
// because only the failure on a range too large for 32 bits matters here.
void CrossColumnPairgrams::validate() const {
  util::validateGreaterThanZero(_hash_range, "hash_range");
  util::checkedNarrow(_hash_range, "hash_range");
}

KESTRIN_AR_INSTANTIATE_SERIALIZE(CrossColumnPairgrams)

}  // namespace kestrin::data

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::CrossColumnPairgrams,
                               "kestrin::data::CrossColumnPairgrams")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation,
                                     kestrin::data::CrossColumnPairgrams)
