#pragma once

#include <cstdint>
#include <string>

#include "data/transformations/Transformation.h"
#include "data/transformations/text/TextFeatures.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// The (index, count) features that the block pipeline makes of one text
// block placed first in a vector hashed into hash_range, so that column
// pipelines reproduce models built on blocks: the text is optionally
// lower-cased, tokenized and encoded, each hash reduced modulo encoding_dim,
// equal hashes counted, and each distinct hash mixed once more and reduced
// modulo hash_range. Two hashes may meet on one index; both entries stay.
class TextCompat final : public Transformation {
 public:
  // Fails with std::invalid_argument for a missing tokenizer or encoder, an
  // encoding_dim of 0 or of 2^32 or more, and a hash_range of 0.
  TextCompat(std::string input_column, std::string output_indices, std::string output_values,
             TokenizerPtr tokenizer, dataset::TextEncoderPtr encoder, bool lowercase,
             uint64_t encoding_dim, uint64_t hash_range);

  explicit TextCompat(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  ar::ArchivePtr toArchive() const final;

  const std::string& outputIndices() const { return _output_indices; }
  const std::string& outputValues() const { return _output_values; }
  uint64_t hashRange() const { return _hash_range; }

  // The binary body below would hide it.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive);

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  TextCompat() = default;

  void validate() const;

  std::string _input_column;
  std::string _output_indices;
  std::string _output_values;
  TokenizerPtr _tokenizer;
  dataset::TextEncoderPtr _encoder;
  bool _lowercase = false;
  uint64_t _encoding_dim = 0;
  uint64_t _hash_range = 0;
};

}  // namespace kestrin::data
