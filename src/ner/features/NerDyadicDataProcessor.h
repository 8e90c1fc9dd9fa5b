#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "dataset/tokenizers/TextTokenizer.h"
#include "ner/features/FeatureEnhancementConfig.h"

namespace kestrin::data {

// Builds one token's NER feature line: the token's own sub-words, the words
// of dyadic windows of 1, 2, 4, ... tokens on either side, the optional
// hints, and its counts of letters, digits and punctuation.
class NerDyadicDataProcessor {
 public:
  // Refuses more than 32 windows (2^c must fit a 32-bit shift) with
  // std::invalid_argument.
  NerDyadicDataProcessor(
      std::vector<std::shared_ptr<dataset::TextTokenizer>> target_word_tokenizers,
      uint32_t dyadic_num_intervals,
      std::optional<FeatureEnhancementConfig> feature_enhancement_config, bool for_inference);

  // A missing "for_inference" means inference mode.
  explicit NerDyadicDataProcessor(const ar::Archive& archive);

  ar::ArchivePtr toArchive() const;

  // The line of token `index`; in training mode one draw of the C library's
  // rand() per call decides whether the token's own sub-words are left out
  // (an odd draw, about half the time).
  std::string processToken(const std::vector<std::string>& tokens, uint32_t index,
                           const std::vector<std::string>& cleaned_tokens) const;

  std::string generateDyadicWindows(const std::vector<std::string>& tokens, uint32_t index) const;

  bool forInference() const { return _for_inference; }
  uint32_t dyadicNumIntervals() const { return _dyadic_num_intervals; }
  const std::vector<std::shared_ptr<dataset::TextTokenizer>>& targetWordTokenizers() const {
    return _target_word_tokenizers;
  }
  const std::optional<FeatureEnhancementConfig>& featureEnhancementConfig() const {
    return _feature_enhancement_config;
  }

 private:
  std::string targetWords(const std::string& masked_token) const;

  // In the order the archive constructor reads their keys.
  std::vector<std::shared_ptr<dataset::TextTokenizer>> _target_word_tokenizers;
  uint32_t _dyadic_num_intervals;
  std::optional<FeatureEnhancementConfig> _feature_enhancement_config;
  bool _for_inference;
  std::string _target_prefix = "t_";
  std::string _dyadic_previous_prefix = "pp_";
  std::string _dyadic_next_prefix = "np_";
};

}  // namespace kestrin::data
