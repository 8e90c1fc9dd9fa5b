#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "data/transformations/Transformation.h"
#include "data/transformations/text/TextFeatures.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Turns a text column into sparse token features of a fixed dimension: each
// row is optionally lower-cased, tokenized, encoded and reduced modulo dim.
// With a values column, equal features of a row merge into one entry that
// carries their count, indices ascending; without one, every feature stays
// its own entry, in the encoder's order.
class TextTokenizer final : public Transformation {
 public:
  // Fails with std::invalid_argument for a missing tokenizer or encoder and
  // for a dim of 0 or of 2^32 or more.
  TextTokenizer(std::string input_column, std::string output_indices,
                std::optional<std::string> output_values, TokenizerPtr tokenizer,
                dataset::TextEncoderPtr encoder, bool lowercase, uint64_t dim);

  explicit TextTokenizer(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  // Each feature is explained as "word '<word>' from " and the explanation
  // of the row's text; only encoders that can name a feature's token (the
  // unigram one) support it.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ArchivePtr toArchive() const final;

  const TokenizerPtr& tokenizer() const { return _tokenizer; }
  const dataset::TextEncoderPtr& encoder() const { return _encoder; }
  bool lowercase() const { return _lowercase; }
  uint64_t dim() const { return _dim; }
  const std::string& outputIndices() const { return _output_indices; }
  const std::optional<std::string>& outputValues() const { return _output_values; }

  // The binary body below would hide it.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive);

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  TextTokenizer() = default;

  void validate() const;

  std::string _input_column;
  std::string _output_indices;
  std::optional<std::string> _output_values;
  TokenizerPtr _tokenizer;
  dataset::TextEncoderPtr _encoder;
  bool _lowercase = false;
  uint64_t _dim = 0;
};

}  // namespace kestrin::data
