#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "archive/Archive.h"
#include "dataset/tokenizers/WordpieceTokenizer.h"
#include "engine/Model.h"

namespace kestrin::data {

// What a Splade augmentation needs: the expansion model and the vocabulary,
// loaded from the two paths, and the augmentation settings. Copies share the
// model and the tokenizer.
//
// A pickle names the files it loads again, so it is trusted input, as
// Python's own pickles are.
class SpladeConfig {
 public:
  // The stored part of a configuration, readable without touching the files.
  struct Settings {
    std::string model_checkpoint;
    std::string tokenizer_vocab;
    std::optional<uint64_t> n_augmented_tokens = 100;
    std::optional<float> augmentation_frac = std::nullopt;
    bool filter_tokens = true;
    uint64_t batch_size = 4096;
    bool lowercase = true;
    std::optional<uint32_t> strong_sample_override = 7;

    ar::ArchivePtr toArchive() const;

    // Trees without "filter_tokens" or the override (an older form) read as
    // true and 7.
    static Settings fromArchive(const ar::Archive& archive);
  };

  // Loads the model file first, then the vocabulary; their errors propagate.
  explicit SpladeConfig(Settings settings);

  SpladeConfig(std::string model_checkpoint, std::string tokenizer_vocab,
               std::optional<uint64_t> n_augmented_tokens, std::optional<float> augmentation_frac,
               bool filter_tokens, uint64_t batch_size, bool lowercase,
               std::optional<uint32_t> strong_sample_override);

  void save(std::ostream& output) const;
  static std::shared_ptr<SpladeConfig> load(std::istream& input);

  const Settings& settings() const { return _settings; }
  const vorn::ModelPtr& model() const { return _model; }
  const std::shared_ptr<dataset::WordpieceTokenizer>& tokenizer() const { return _tokenizer; }

 private:
  Settings _settings;
  vorn::ModelPtr _model;
  std::shared_ptr<dataset::WordpieceTokenizer> _tokenizer;
};

using SpladeConfigPtr = std::shared_ptr<SpladeConfig>;

}  // namespace kestrin::data
