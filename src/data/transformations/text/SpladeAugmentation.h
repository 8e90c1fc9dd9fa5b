#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "data/transformations/Transformation.h"
#include "data/transformations/text/SpladeConfig.h"
#include "dataset/tokenizers/WordpieceTokenizer.h"
#include "engine/Model.h"

namespace kestrin::data {

// Writes, per text, the vocabulary words an expansion model scores highest
// for the text's WordPiece tokens, space-separated, into an output column.
// It ignores the state and has no archive-tree form.
class SpladeAugmentation final : public Transformation {
 public:
  using WordpiecePtr = std::shared_ptr<dataset::WordpieceTokenizer>;

  SpladeAugmentation(std::string input_column, std::string output_column,
                     const SpladeConfig& config);

  // Fails with std::invalid_argument unless the model has one input and one
  // output, both as wide as the vocabulary, and exactly one of the count and
  // the fraction is set.
  SpladeAugmentation(std::string input_column, std::string output_column, vorn::ModelPtr model,
                     WordpiecePtr tokenizer, std::optional<uint64_t> n_augmented_tokens,
                     std::optional<float> augmentation_frac, bool filter_tokens,
                     uint64_t batch_size);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  ar::ArchivePtr toArchive() const final;

 private:
  // The words of one model output for a text of `num_tokens` tokens.
  std::string augmentation(const VornVector& scores, uint32_t num_tokens) const;

  std::string _input_column;
  std::string _output_column;
  vorn::ModelPtr _model;
  WordpiecePtr _tokenizer;
  std::optional<uint64_t> _n_augmented_tokens;
  std::optional<float> _augmentation_frac;
  bool _filter_tokens;
  uint64_t _batch_size;
};

}  // namespace kestrin::data
