/*
 * Turns strings into ids through a vocabulary that lives in the State, not in this object. The
 * first apply for a key creates it, and later calls go on filling it; explanations ask the same
 * vocabulary, so their ids agree with the column's. Settings are stored either as a tree or in
 * cereal's binary form, and both ways of loading end in validate. The archive header comes first
 * because cereal binds a registered type to the archives already included.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/text/StringIDLookup.h"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"
#include "dataset/CsvParser.h"
#include "dataset/ThreadSafeVocabulary.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

namespace {

const Transformation::ArchiveReaders::Registration kStringIDLookupReader(
    "string_id_lookup", Transformation::ArchiveReaders::construct<StringIDLookup>);

}  // namespace

StringIDLookup::StringIDLookup(std::string input_column, std::string output_column,
                               std::string vocab_key, std::optional<uint64_t> max_vocab_size,
                               std::optional<char> delimiter)
    : _input_column(std::move(input_column)),
      _output_column(std::move(output_column)),
      _vocab_key(std::move(vocab_key)),
      _max_vocab_size(max_vocab_size),
      _delimiter(delimiter) {
  validate();
}

StringIDLookup::StringIDLookup(const ar::Archive& archive)
    : StringIDLookup(
          archive.getAs<std::string>("input_column"), archive.getAs<std::string>("output_column"),
          archive.getAs<std::string>("vocab_key"), archive.getOpt<uint64_t>("max_vocab_size"),
          archive.getOpt<char>("delimiter")) {}

ColumnMap StringIDLookup::apply(ColumnMap columns, State& state) const {
  auto strings = columns.getValueColumn<std::string>(_input_column);

  // A reference to the State's own entry, so the vocabulary made below stays there for later users
  // of the key. It is created before the rows run in parallel. One that already exists keeps the
  // limit it was made with.
  auto& vocab = state.vocabs()[_vocab_key];
  if (!vocab) {
    std::optional<uint32_t> limit;
    if (_max_vocab_size) {
      // Loses nothing, because validate has refused limits that do not fit in 32 bits.
      limit = static_cast<uint32_t>(*_max_vocab_size);
    }
    vocab = dataset::ThreadSafeVocabulary::make(limit);
  }

  std::vector<std::vector<uint32_t>> ids(columns.numRows());
  forEachRow(columns.numRows(), [&](size_t row) {
    const auto& text = strings->value(row);
    // Without a delimiter a row gets exactly one id, even for an empty string. With one it may get
    // several or none: ",a,,b" split at ',' looks up only "a" and "b".
    if (!_delimiter) {
      ids[row].push_back(vocab->getUid(text));
      return;
    }
    for (const auto& item : dataset::parseCsvLine(text, *_delimiter)) {
      if (!item.empty()) {
        ids[row].push_back(vocab->getUid(item));
      }
    }
  });

  // Stays unset without a limit, since the vocabulary may still grow.
  std::optional<size_t> dim;
  if (_max_vocab_size) {
    dim = *_max_vocab_size;
  }
  columns.setColumn(_output_column, ArrayColumn<uint32_t>::make(std::move(ids), dim));
  return columns;
}

// Explains row 0 only, so the input must have at least one row.
void StringIDLookup::buildExplanationMap(const ColumnMap& input, State& state,
                                         ExplanationMap& explanations) const {
  const auto& text = input.getValueColumn<std::string>(_input_column)->value(0);
  auto& vocab = state.getVocab(_vocab_key);
  const auto items =
      _delimiter ? dataset::parseCsvLine(text, *_delimiter) : std::vector<std::string>{text};
  const auto& source = explanations.explainString(_input_column, text);
  for (const auto& item : items) {
    explanations.store(_output_column, vocab->getUid(item), "item '" + item + "' from " + source);
  }
}

ar::ArchivePtr StringIDLookup::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("string_id_lookup"));
  map->set("input_column", ar::str(_input_column));
  map->set("output_column", ar::str(_output_column));
  map->set("vocab_key", ar::str(_vocab_key));
  if (_max_vocab_size) {
    map->set("max_vocab_size", ar::u64(*_max_vocab_size));
  }
  if (_delimiter) {
    map->set("delimiter", ar::character(*_delimiter));
  }
  return map;
}

template <class BinaryArchive>
void StringIDLookup::serialize(BinaryArchive& archive) {
  // The values are written without names, so their order is the stored format.
  archive(_input_column, _output_column, _vocab_key, _max_vocab_size, _delimiter);
  // Loading fills a default-constructed object and bypasses the checking constructor, so the check
  // is repeated here.
  if constexpr (BinaryArchive::is_loading::value) {
    validate();
  }
}

void StringIDLookup::validate() const {
  if (_max_vocab_size) {
    // Called for its exception alone; the narrowed result is dropped.
    util::checkedNarrow(*_max_vocab_size, "max_vocab_size");
  }
}

KESTRIN_AR_INSTANTIATE_SERIALIZE(StringIDLookup)

}  // namespace kestrin::data

// Binary files hold this name to find the class behind a Transformation pointer, so changing it
// would make existing files unloadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::StringIDLookup, "kestrin::data::StringIDLookup")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation, kestrin::data::StringIDLookup)
