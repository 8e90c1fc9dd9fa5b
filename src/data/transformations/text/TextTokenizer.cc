/*
 * Turns each text into encoded feature indices, with counts in a second column if one is named.
 * apply leaves the work on a row to encodeText and countFeatures, while buildExplanationMap
 * repeats the encoding step by step because it needs the tokens to trace a feature back to a word.
 * The two must stay in step on lower-casing and on the modulus, or explanations would be stored
 * under indices that apply never produces. Each way of building the object ends in validate.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/text/TextTokenizer.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/transformations/ExplanationMap.h"
#include "utils/Ascii.h"

namespace kestrin::data {

namespace {

const Transformation::ArchiveReaders::Registration kTextTokenizerReader(
    "text_tokenizer", Transformation::ArchiveReaders::construct<TextTokenizer>);

}  // namespace

TextTokenizer::TextTokenizer(std::string input_column, std::string output_indices,
                             std::optional<std::string> output_values, TokenizerPtr tokenizer,
                             dataset::TextEncoderPtr encoder, bool lowercase, uint64_t dim)
    : _input_column(std::move(input_column)),
      _output_indices(std::move(output_indices)),
      _output_values(std::move(output_values)),
      _tokenizer(std::move(tokenizer)),
      _encoder(std::move(encoder)),
      _lowercase(lowercase),
      _dim(dim) {
  validate();
}

// The nested trees are read by dataset::TextTokenizer and dataset::TextEncoder; the former is the
// held tokenizer's type, not this class.
TextTokenizer::TextTokenizer(const ar::Archive& archive)
    : TextTokenizer(archive.getAs<std::string>("input_column"),
                    archive.getAs<std::string>("output_indices"),
                    archive.getOpt<std::string>("output_values"),
                    dataset::TextTokenizer::fromArchive(*archive.get("tokenizer")),
                    dataset::TextEncoder::fromArchive(*archive.get("encoder")),
                    archive.getAs<bool>("lowercase"), archive.getAs<uint64_t>("dim")) {}

ColumnMap TextTokenizer::apply(ColumnMap columns, State&) const {
  auto texts = columns.getValueColumn<std::string>(_input_column);
  const size_t num_rows = columns.numRows();
  const auto dim = static_cast<uint32_t>(_dim);

  std::vector<std::vector<uint32_t>> indices(num_rows);
  // Left without rows when no counts are wanted, as the loop then never touches it.
  std::vector<std::vector<float>> values(_output_values ? num_rows : 0);
  forEachRow(num_rows, [&](size_t row) {
    indices[row] = encodeText(texts->value(row), *_tokenizer, *_encoder, _lowercase, dim);
    // The values column also decides the form of the indices. Features 9, 4, 9 stay as they are
    // without it, but become 4, 9 with counts 1, 2 when it is named.
    if (_output_values) {
      countFeatures(indices[row], values[row]);
    }
  });

  columns.setColumn(_output_indices, ArrayColumn<uint32_t>::make(std::move(indices), _dim));
  if (_output_values) {
    columns.setColumn(*_output_values, ArrayColumn<float>::make(std::move(values)));
  }
  return columns;
}

// Explains only the first row, which must exist.
void TextTokenizer::buildExplanationMap(const ColumnMap& input, State&,
                                        ExplanationMap& explanations) const {
  const auto& text = input.getValueColumn<std::string>(_input_column)->value(0);
  // The same lowered text is used for tokenizing and for finding the word, so that token and word
  // come from the same characters.
  const std::string tokenized = _lowercase ? ascii::toLower(text) : text;
  const auto dim = static_cast<uint32_t>(_dim);

  const std::vector<uint32_t> tokens = _tokenizer->tokenize(tokenized);
  std::vector<uint32_t> features = _encoder->encode(tokens);
  for (uint32_t feature : features) {
    // The key has to be the reduced feature, as that is what the index column holds: with a dim of
    // 100, feature 130 is stored under 30. explain gets the same dim along with it.
    const uint32_t reduced = feature % dim;
    const uint32_t token = _encoder->explain(tokens, reduced, dim);
    const std::string word = _tokenizer->getResponsibleWord(tokenized, token);
    explanations.store(
        _output_indices, reduced,
        "word '" + word + "' from " + explanations.explainString(_input_column, text));
  }
}

ar::ArchivePtr TextTokenizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("text_tokenizer"));
  map->set("input_column", ar::str(_input_column));
  map->set("output_indices", ar::str(_output_indices));
  // The missing key reads back as no values column.
  if (_output_values) {
    map->set("output_values", ar::str(*_output_values));
  }
  map->set("tokenizer", _tokenizer->toArchive());
  map->set("encoder", _encoder->toArchive());
  map->set("lowercase", ar::boolean(_lowercase));
  map->set("dim", ar::u64(_dim));
  return map;
}

template <class BinaryArchive>
void TextTokenizer::serialize(BinaryArchive& archive) {
  // A byte kept between lowercase and dim, written as 0 and never read.
  uint8_t reserved = 0;
  // Order is the format here. On loading, reserved takes in the stored byte, so that _dim is read
  // from the right place.
  archive(_input_column, _output_indices, _output_values, _tokenizer, _encoder, _lowercase,
          reserved, _dim);
  // Binary loading starts from an object no constructor has checked, so apply's conditions are
  // established here.
  if constexpr (BinaryArchive::is_loading::value) {
    validate();
  }
}

// apply calls both objects on each row and divides by dim as a 32-bit number, so null pointers,
// zero and larger values are refused up front.
void TextTokenizer::validate() const { checkTextEncoding(_tokenizer, _encoder, _dim, "dim"); }

KESTRIN_AR_INSTANTIATE_SERIALIZE(TextTokenizer)

}  // namespace kestrin::data

// Binary files refer to the class by this string, so it must outlast any renaming of the class.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::TextTokenizer, "kestrin::data::TextTokenizer")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation, kestrin::data::TextTokenizer)
