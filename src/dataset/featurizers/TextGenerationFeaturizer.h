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

// What a batch of samples or inference rows allocates, by the view that
// takes it, so that a refusal names the setting that sizes the batch. Sums
// too large to count stay at the largest count, which every check refuses.
struct FeatureBytes {
  uint64_t prompt = 0;
  uint64_t long_context = 0;
  uint64_t mid_context = 0;
  uint64_t short_context = 0;
  // Labels, containers and the token ids read from the lines.
  uint64_t rest = 0;

  uint64_t total() const;
  // The setting whose view takes the most: "prompt" (the caller's or the
  // lines' prompt), "long_context_length", "mid_context_length" or
  // "short_context_length".
  std::string sizedBy() const;
  // Refuses, naming sizedBy(), a total the machine cannot give.
  void check() const;
};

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
  // samples keep line order. A failing line fails the whole call. Every
  // line is read first, so that samples the machine cannot hold are refused
  // (samplesBytes) before any is made.
  std::vector<std::vector<VornVector>> featurize(const std::vector<std::string>& lines) final;

  // A line's token ids as featurizing reads them: the context's and the
  // target's, where the target starts, and the prompt's; and the length of
  // the line they were read from.
  struct LineTokens {
    std::vector<uint32_t> tokens;
    size_t start = 0;
    std::vector<uint32_t> prompt;
    size_t text_bytes = 0;
  };

  // Fails as the Part's line rules say.
  LineTokens readLine(const std::string& line) const;

  // What featurize holds for the samples of these lines at once: their
  // vectors, the containers that collect them, the lines' ids, the pair ids
  // each thread makes for the mid context it is building, and what each
  // thread held reading its line.
  FeatureBytes samplesBytes(const std::vector<LineTokens>& lines) const;

  bool hasHeader() const final { return false; }

  void setHeader(const std::string& /* header */) final {}

  size_t numDatasets() const final { return 5; }

  std::vector<uint32_t> getDimensions() final;

  // Prompt, long, mid and short context for the token after the last one.
  std::vector<VornVector> featurizeInferenceSample(const std::vector<uint32_t>& prompt,
                                                   const std::vector<uint32_t>& tokens) const;

  // What featurizeInferenceBatch allocates for `rows` token lists of
  // `length` tokens after a prompt of `prompt_length`: the four views of
  // each, the containers and tensors that hold them, and the pair ids of the
  // mid context being made.
  FeatureBytes inferenceBytes(uint64_t rows, uint64_t prompt_length, uint64_t length) const;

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

  // visit(p, s) for every position p a line predicts, with the start s of
  // its window, in sample order.
  template <class Visit>
  void forEachPosition(const LineTokens& line, Visit&& visit) const;

  std::vector<Sample> lineSamples(const LineTokens& line) const;

  // The number of ids of each view of a sample at position p with its
  // window starting at s.
  uint64_t longIds(size_t p, size_t s) const;
  uint64_t midIds(size_t p, size_t s) const;
  uint64_t shortIds() const;

  // Long, mid and short context for position p with the window starting at s.
  VornVector longContext(const std::vector<uint32_t>& tokens, size_t p, size_t s) const;
  VornVector midContext(const std::vector<uint32_t>& tokens, size_t p, size_t s) const;
  VornVector shortContext(const std::vector<uint32_t>& tokens, size_t p, size_t s) const;

  // Refuses, naming short_context_length, a featurizer that cannot make
  // even one inference row.
  void checkOneRowFits() const;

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
