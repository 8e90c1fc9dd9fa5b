/*
 * Hashes the entries of token and decimal columns into one list of feature ids and a parallel list
 * of values per row. hashedColumns resolves the inputs, and forEachFeature then turns their
 * entries into features for both apply and buildExplanationMap, so the explanations land on the
 * very ids that apply emits. Entries that collide on an id stay separate in apply, while their
 * texts are joined in the explanation.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/tabular/FeatureHash.h"

#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <stdexcept>
#include <unordered_map>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/transformations/ExplanationMap.h"
#include "hashing/MurmurHash.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

namespace {

const Transformation::ArchiveReaders::Registration kFeatureHashReader(
    "feature_hash", Transformation::ArchiveReaders::construct<FeatureHash>);

// Every column's salt is hashed with this seed, so changing it moves features to other ids.
constexpr uint32_t kColumnSaltSeed = 932042;

// One input column, read as tokens or as decimals, with its salt.
struct HashedColumn {
  // Refers to a string in the list given to hashedColumns, which must therefore outlive this
  // object; both callers pass _input_columns.
  const std::string& name;
  // Exactly one of tokens and decimals is set, and a null tokens is what marks a decimal column.
  ArrayColumnBasePtr<uint32_t> tokens;
  ArrayColumnBasePtr<float> decimals;
  uint32_t salt;

  size_t rowSize(size_t row) const {
    return tokens ? tokens->row(row).size() : decimals->row(row).size();
  }

  // visit(feature, value, key) for every entry of the row, in order; the key
  // is a token's id and a decimal's position.
  template <class Visit>
  void forEachFeature(size_t row, uint64_t hash_range, Visit&& visit) const {
    if (tokens) {
      // The token's id picks the feature and its value is fixed at 1, so a token that occurs twice
      // in the row is visited twice.
      for (uint32_t token : tokens->row(row)) {
        visit(FeatureHash::index(token, salt, hash_range), 1.0F, token);
      }
      return;
    }
    const auto values = decimals->row(row);
    // The position picks the feature and the decimal becomes its value: a row {0.5, 2.0} visits
    // the features of positions 0 and 1 with values 0.5 and 2.0.
    for (uint32_t position = 0; position < values.size(); position++) {
      visit(FeatureHash::index(position, salt, hash_range), values[position], position);
    }
  }
};

// Every input column, resolved before any row is touched so that a column of
// another kind fails the call with nothing done.
std::vector<HashedColumn> hashedColumns(const ColumnMap& columns,
                                        const std::vector<std::string>& names) {
  std::vector<HashedColumn> hashed;
  hashed.reserve(names.size());
  for (const auto& name : names) {
    auto column = columns.getColumn(name);
    // The salt depends on the name alone, so reordering the input columns changes the order of the
    // entries but not their ids.
    const uint32_t salt =
        hashing::MurmurHash(name.data(), static_cast<uint32_t>(name.size()), kColumnSaltSeed);
    // The cast yields null for a column of another kind, so decimals are tried only when the
    // column does not hold tokens.
    auto tokens = std::dynamic_pointer_cast<ArrayColumnBase<uint32_t>>(column);
    auto decimals = tokens ? nullptr : std::dynamic_pointer_cast<ArrayColumnBase<float>>(column);
    if (!tokens && !decimals) {
      throw std::invalid_argument("Column '" + name +
                                  "' does not have a data type that can be feature hashed.");
    }
    hashed.push_back({name, std::move(tokens), std::move(decimals), salt});
  }
  return hashed;
}

}  // namespace

FeatureHash::FeatureHash(std::vector<std::string> input_columns, std::string output_indices_column,
                         std::string output_values_column, uint64_t hash_range)
    : _hash_range(hash_range),
      _input_columns(std::move(input_columns)),
      _output_indices_column(std::move(output_indices_column)),
      _output_values_column(std::move(output_values_column)) {
  validate();
}

FeatureHash::FeatureHash(const ar::Archive& archive)
    : FeatureHash(archive.getAs<std::vector<std::string>>("input_columns"),
                  archive.getAs<std::string>("output_indices_column"),
                  archive.getAs<std::string>("output_values_column"),
                  archive.getAs<uint64_t>("hash_range")) {}

ColumnMap FeatureHash::apply(ColumnMap columns, State&) const {
  const auto inputs = hashedColumns(columns, _input_columns);
  const size_t num_rows = columns.numRows();

  std::vector<std::vector<uint32_t>> indices(num_rows);
  std::vector<std::vector<float>> values(num_rows);
  forEachRow(num_rows, [&](size_t row) {
    // Counting first lets both lists be allocated once, at their final size.
    size_t num_features = 0;
    for (const auto& input : inputs) {
      num_features += input.rowSize(row);
    }
    indices[row].reserve(num_features);
    values[row].reserve(num_features);
    // Both lists grow together, which keeps entry i of one matched to entry i of the other. A
    // token column with {7, 7} followed by a decimal column with {0.5} gives the values {1, 1,
    // 0.5}.
    for (const auto& input : inputs) {
      input.forEachFeature(row, _hash_range, [&](uint32_t feature, float value, uint32_t) {
        indices[row].push_back(feature);
        values[row].push_back(value);
      });
    }
  });

  columns.setColumn(_output_indices_column,
                    ArrayColumn<uint32_t>::make(std::move(indices), _hash_range));
  columns.setColumn(_output_values_column, ArrayColumn<float>::make(std::move(values)));
  return columns;
}

void FeatureHash::buildExplanationMap(const ColumnMap& input, State&,
                                      ExplanationMap& explanations) const {
  // Texts are gathered per feature before anything is stored, because several entries can hash to
  // the same id. They are joined by spaces in column order, then row order, then entry order.
  std::unordered_map<uint32_t, std::string> texts;
  for (const auto& column : hashedColumns(input, _input_columns)) {
    for (size_t row = 0; row < input.numRows(); row++) {
      column.forEachFeature(row, _hash_range, [&](uint32_t feature, float, uint32_t key) {
        const auto& source = explanations.explain(column.name, key);
        // try_emplace leaves an existing text as it is and reports added as false, in which case
        // the new source is appended.
        auto [entry, added] = texts.try_emplace(feature, source);
        if (!added) {
          entry->second += " " + source;
        }
      });
    }
  }
  // Each feature occurs once in the map, so its unspecified iteration order does not affect which
  // text an id receives.
  for (auto& [feature, text] : texts) {
    explanations.store(_output_indices_column, feature, std::move(text));
  }
}

ar::ArchivePtr FeatureHash::toArchive() const {
  auto map = ar::Map::make();
  // Has to match the name given to kFeatureHashReader, or an archive written here would not find
  // its reader.
  map->set("type", ar::str("feature_hash"));
  map->set("input_columns", ar::vecStr(_input_columns));
  map->set("output_indices_column", ar::str(_output_indices_column));
  map->set("output_values_column", ar::str(_output_values_column));
  map->set("hash_range", ar::u64(_hash_range));
  return map;
}

template <class BinaryArchive>
void FeatureHash::serialize(BinaryArchive& archive) {
  // The order of the fields is the binary layout for saving and loading alike, so reordering them
  // breaks existing saves.
  archive(_hash_range, _input_columns, _output_indices_column, _output_values_column);
  if constexpr (BinaryArchive::is_loading::value) {
    validate();
  }
}

// With a range of 0 there would be no id for a feature to fall on.
void FeatureHash::validate() const { util::validateGreaterThanZero(_hash_range, "hash_range"); }

// The body of serialize is visible only in this source, so its instantiations have to be made
// here.
KESTRIN_AR_INSTANTIATE_SERIALIZE(FeatureHash)

}  // namespace kestrin::data

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::FeatureHash, "kestrin::data::FeatureHash")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation, kestrin::data::FeatureHash)
