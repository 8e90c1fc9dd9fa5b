#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "archive/ArchiveConcepts.h"
#include "dataset/featurizers/Featurizer.h"
#include "engine/Tensor.h"

namespace kestrin::dataset {

// Next-token samples over token ids. Each JSON line ("target", optional
// "context" and "prompt", token ids as text) gives one sample per predicted
// position: the prompt, three views of the preceding tokens (long, mid with
// pair-grams, short with fixed slots and an optional position) and the label.
// Every vector is sparse with activations 1.0. Immutable once made.
//
// Binary form: the four uint32 fields, then the two flags as one byte each.
class TextGenerationFeaturizer final : public Featurizer {
 public:
  TextGenerationFeaturizer(uint32_t long_context_length, uint32_t mid_context_length,
                           uint32_t short_context_length, uint32_t vocab_size,
                           bool include_position, bool featurize_in_chunks);

  // Prompt, long, mid, short and label lists, lines in parallel; the
  // samples keep line order. A failing line fails the whole call.
  std::vector<std::vector<VornVector>> featurize(const std::vector<std::string>& lines) final;

  bool hasHeader() const final { return false; }

  void setHeader(const std::string& /* header */) final {}

  size_t numDatasets() const final { return 5; }

  std::vector<uint32_t> getDimensions() final;

  // Prompt, long, mid and short context for the token after the last one.
  std::vector<VornVector> featurizeInferenceSample(const std::vector<uint32_t>& prompt,
                                                   const std::vector<uint32_t>& tokens) const;

  // Refuses, naming short_context_length, short contexts for `rows` token
  // lists at once that the machine cannot hold.
  void checkInferenceBatchFits(uint64_t rows) const;

  // What featurizeInferenceBatch keeps for each token list of `length`
  // tokens after a prompt of `prompt_length`: the ids and ones of its four
  // views.
  uint64_t inferenceBytesPerRow(size_t prompt_length, size_t length) const;

  // The model's input tensors for every token list: [prompt, long, mid,
  // short] for a model of more than three inputs, else [long, mid, short].
  std::vector<vorn::TensorPtr> featurizeInferenceBatch(
      const std::vector<uint32_t>& prompt, const std::vector<std::vector<uint32_t>>& tokens,
      const std::vector<uint32_t>& dims) const;

  void save(const std::string& path) const;
  void save(std::ostream& output) const;
  static std::shared_ptr<TextGenerationFeaturizer> load(const std::string& path);
  static std::shared_ptr<TextGenerationFeaturizer> load(std::istream& input);

  // Whitespace-separated decimal ids, each truncated to 32 bits; other text
  // is refused.
  static std::vector<uint32_t> parseTokenIds(const std::string& text);

  uint32_t longContextLength() const { return _long_context_length; }
  uint32_t midContextLength() const { return _mid_context_length; }
  uint32_t shortContextLength() const { return _short_context_length; }
  uint32_t vocabSize() const { return _vocab_size; }
  bool includePosition() const { return _include_position; }
  bool featurizeInChunks() const { return _featurize_in_chunks; }

 private:
  friend class cereal::access;

  // Only the target of loading.
  TextGenerationFeaturizer() = default;

  using Sample = std::vector<VornVector>;

  std::vector<Sample> featurizeLine(const std::string& line) const;

  // The samples of tokens[first, last) predicted from the window that
  // starts at `window_start`.
  void appendSamples(std::vector<Sample>& samples, const VornVector& prompt,
                     const std::vector<uint32_t>& tokens, size_t first, size_t last,
                     size_t window_start) const;

  // Long, mid and short context for position p with the window starting at s.
  VornVector longContext(const std::vector<uint32_t>& tokens, size_t p, size_t s) const;
  VornVector midContext(const std::vector<uint32_t>& tokens, size_t p, size_t s) const;
  VornVector shortContext(const std::vector<uint32_t>& tokens, size_t p, size_t s) const;

  template <ar::OutputArchive Archive>
  void save(Archive& archive) const;
  template <ar::InputArchive Archive>
  void load(Archive& archive);

  uint32_t _long_context_length = 0;
  uint32_t _mid_context_length = 0;
  uint32_t _short_context_length = 0;
  uint32_t _vocab_size = 0;
  bool _include_position = false;
  bool _featurize_in_chunks = false;
};

using TextGenerationFeaturizerPtr = std::shared_ptr<TextGenerationFeaturizer>;

}  // namespace kestrin::dataset
