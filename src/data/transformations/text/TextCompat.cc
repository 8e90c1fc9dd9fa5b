/*
 * Turns each text into hashed indices and their counts, matching what the block pipeline makes of
 * its first block. A row is encoded with its features reduced modulo encoding_dim, then counted,
 * and only then hashed into hash_range; changing that order would change the features. Rows share
 * the tokenizer and encoder and write only their own slots. The constructors and binary loading
 * all end in validate, which apply relies on for non-null objects and for usable moduli.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/text/TextCompat.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>

#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/transformations/tabular/FeatureHash.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

namespace {

const Transformation::ArchiveReaders::Registration kTextCompatReader(
    "text_compat", Transformation::ArchiveReaders::construct<TextCompat>);

// The salt the block pipeline mixes into the features of its first block.
constexpr uint32_t kFirstBlockSalt = 1;

}  // namespace

TextCompat::TextCompat(std::string input_column, std::string output_indices,
                       std::string output_values, TokenizerPtr tokenizer,
                       dataset::TextEncoderPtr encoder, bool lowercase, uint64_t encoding_dim,
                       uint64_t hash_range)
    : _input_column(std::move(input_column)),
      _output_indices(std::move(output_indices)),
      _output_values(std::move(output_values)),
      _tokenizer(std::move(tokenizer)),
      _encoder(std::move(encoder)),
      _lowercase(lowercase),
      _encoding_dim(encoding_dim),
      _hash_range(hash_range) {
  validate();
}

// Delegates to the public constructor, so settings from a tree pass the same checks as direct
// arguments.
TextCompat::TextCompat(const ar::Archive& archive)
    : TextCompat(archive.getAs<std::string>("input_column"),
                 archive.getAs<std::string>("output_indices"),
                 archive.getAs<std::string>("output_values"),
                 dataset::TextTokenizer::fromArchive(*archive.get("tokenizer")),
                 dataset::TextEncoder::fromArchive(*archive.get("encoder")),
                 archive.getAs<bool>("lowercase"), archive.getAs<uint64_t>("encoding_dim"),
                 archive.getAs<uint64_t>("hash_range")) {}

ColumnMap TextCompat::apply(ColumnMap columns, State&) const {
  auto texts = columns.getValueColumn<std::string>(_input_column);
  const size_t num_rows = columns.numRows();
  // Keeps its value, as validate refuses an encoding_dim beyond 32 bits.
  const auto encoding_dim = static_cast<uint32_t>(_encoding_dim);

  std::vector<std::vector<uint32_t>> indices(num_rows);
  std::vector<std::vector<float>> values(num_rows);
  forEachRow(num_rows, [&](size_t row) {
    indices[row] = encodeText(texts->value(row), *_tokenizer, *_encoder, _lowercase, encoding_dim);
    // Merges equal features before the final hash, so two different features that later meet on
    // one index keep separate counts. Encoded features 7, 3, 7 become 3, 7 with counts 1, 2.
    countFeatures(indices[row], values[row]);
    for (uint32_t& index : indices[row]) {
      // Replaced in place, so each index stays opposite its count. The indices need not be
      // ascending any more.
      index = FeatureHash::index(index, kFirstBlockSalt, _hash_range);
    }
  });

  // The index column carries hash_range as its dimension; the counts column has none.
  columns.setColumn(_output_indices, ArrayColumn<uint32_t>::make(std::move(indices), _hash_range));
  columns.setColumn(_output_values, ArrayColumn<float>::make(std::move(values)));
  return columns;
}

ar::ArchivePtr TextCompat::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("text_compat"));
  map->set("input_column", ar::str(_input_column));
  map->set("output_indices", ar::str(_output_indices));
  map->set("output_values", ar::str(_output_values));
  map->set("tokenizer", _tokenizer->toArchive());
  map->set("encoder", _encoder->toArchive());
  map->set("lowercase", ar::boolean(_lowercase));
  map->set("encoding_dim", ar::u64(_encoding_dim));
  map->set("hash_range", ar::u64(_hash_range));
  return map;
}

template <class BinaryArchive>
void TextCompat::serialize(BinaryArchive& archive) {
  // Stored by position without names, so adding or reordering a field changes the binary format.
  archive(_input_column, _output_indices, _output_values, _tokenizer, _encoder, _lowercase,
          _encoding_dim, _hash_range);
  // The constructor's checks do not run on this path, and a stored pointer may be null.
  if constexpr (BinaryArchive::is_loading::value) {
    validate();
  }
}

void TextCompat::validate() const {
  // Covers both pointers and encoding_dim; hash_range is used at its full 64 bits in apply, so
  // below only zero is refused.
  checkTextEncoding(_tokenizer, _encoder, _encoding_dim, "encoding_dim");
  util::validateGreaterThanZero(_hash_range, "hash_range");
}

KESTRIN_AR_INSTANTIATE_SERIALIZE(TextCompat)

}  // namespace kestrin::data

// The string identifies the class in binary files and has to stay the same for them to load.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::TextCompat, "kestrin::data::TextCompat")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation, kestrin::data::TextCompat)
