/*
 * Hashes the strings of one column into token ids, either a whole string per row or each of its
 * delimited items. apply and buildExplanationMap split the text in the same way and both go
 * through hash, so an explanation is stored under the very id that apply produces. The seed, the
 * optional range and the optional delimiter fully determine the ids for a given text, and no State
 * is used. Constructors and binary loading both end in validate.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/tabular/StringHash.h"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/columns/ValueColumn.h"
#include "data/transformations/ExplanationMap.h"
#include "dataset/CsvParser.h"
#include "hashing/MurmurHash.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

namespace {

// Must match the "type" written by toArchive, by which an archive finds this reader.
const Transformation::ArchiveReaders::Registration kStringHashReader(
    "string_hash", Transformation::ArchiveReaders::construct<StringHash>);

// A missing key is a valid setting, not an error: the tokens then keep their full 32 bits.
std::optional<uint32_t> outputRangeFrom(const ar::Archive& archive) {
  auto range = archive.getOpt<uint64_t>("output_range");
  if (!range) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(*range);
}

}  // namespace

StringHash::StringHash(std::string input_column, std::string output_column,
                       std::optional<uint32_t> output_range, std::optional<char> delimiter,
                       uint32_t seed)
    : _input_column(std::move(input_column)),
      _output_column(std::move(output_column)),
      _output_range(output_range),
      _delimiter(delimiter),
      _seed(seed) {
  validate();
}

StringHash::StringHash(const ar::Archive& archive)
    : StringHash(archive.getAs<std::string>("input_column"),
                 archive.getAs<std::string>("output_column"), outputRangeFrom(archive),
                 archive.getOpt<char>("delimiter"),
                 static_cast<uint32_t>(archive.getAs<uint64_t>("seed"))) {}

ColumnMap StringHash::apply(ColumnMap columns, State&) const {
  auto strings = columns.getValueColumn<std::string>(_input_column);
  const size_t num_rows = columns.numRows();
  // Without an output range the column gets no dimension, as its tokens may be any 32-bit value.
  const std::optional<size_t> dim = _output_range;

  if (!_delimiter) {
    std::vector<uint32_t> tokens(num_rows, 0);
    // Each row writes only its own preallocated slot, so the rows need no order or lock among
    // themselves.
    forEachRow(num_rows, [&](size_t row) { tokens[row] = hash(strings->value(row)); });
    columns.setColumn(_output_column, ValueColumn<uint32_t>::make(std::move(tokens), dim));
    return columns;
  }

  std::vector<std::vector<uint32_t>> tokens(num_rows);
  forEachRow(num_rows, [&](size_t row) {
    const auto items = dataset::parseCsvLine(strings->value(row), *_delimiter);
    tokens[row].reserve(items.size());
    for (const auto& item : items) {
      tokens[row].push_back(hash(item));
    }
  });
  columns.setColumn(_output_column, ArrayColumn<uint32_t>::make(std::move(tokens), dim));
  return columns;
}

void StringHash::buildExplanationMap(const ColumnMap& input, State&,
                                     ExplanationMap& explanations) const {
  // Only row 0 is explained, so the input must hold at least one row.
  const auto& text = input.getValueColumn<std::string>(_input_column)->value(0);
  const auto& source = explanations.explainString(_input_column, text);
  // Without a delimiter the whole text is the single item, just as apply hashes it.
  const auto items =
      _delimiter ? dataset::parseCsvLine(text, *_delimiter) : std::vector<std::string>{text};
  for (const auto& item : items) {
    explanations.store(_output_column, hash(item), "item '" + item + "' from " + source);
  }
}

ar::ArchivePtr StringHash::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("string_hash"));
  map->set("input_column", ar::str(_input_column));
  map->set("output_column", ar::str(_output_column));
  // Optional settings are left out when unset, which the archive constructor reads back as unset;
  // writing a 0 range instead would fail validate on loading.
  if (_output_range) {
    map->set("output_range", ar::u64(*_output_range));
  }
  if (_delimiter) {
    map->set("delimiter", ar::character(*_delimiter));
  }
  map->set("seed", ar::u64(_seed));
  return map;
}

void StringHash::validate() const {
  // A range of 0 would make hash divide by zero.
  if (_output_range) {
    util::validateGreaterThanZero(*_output_range, "output_range");
  }
  if (_delimiter) {
    dataset::checkCsvDelimiter(*_delimiter);
  }
}

// With a range of 100, a hash of 1005 becomes token 5. Different items may share a token, in which
// case their explanations are stored under the same id.
uint32_t StringHash::hash(const std::string& item) const {
  const uint32_t token =
      hashing::MurmurHash(item.data(), static_cast<uint32_t>(item.size()), _seed);
  return _output_range ? token % *_output_range : token;
}

}  // namespace kestrin::data

// This name identifies the type in binary archives; renaming it would cut off those already saved.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::StringHash, "kestrin::data::StringHash")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation, kestrin::data::StringHash)
