#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "data/transformations/cold_start/ColdStartSampling.h"
#include "data/transformations/cold_start/TextAugmentationBase.h"
#include "data/transformations/cold_start/VariableLengthConfig.h"

namespace kestrin::data {

// Cuts the weak words of a document into a covering of consecutive chunks
// of random length and into random slices, merges each with words of the
// strong text, and roughens every text with word and character noise. Each
// text is its words joined by single spaces.
class VariableLengthColdStart final : public cold_start::TextAugmentationBase {
 public:
  VariableLengthColdStart(std::vector<std::string> strong_column_names,
                          std::vector<std::string> weak_column_names,
                          std::string output_column_name, const VariableLengthConfig& config,
                          uint32_t seed);

  std::vector<std::string> augmentSingleRow(const std::string& strong_text,
                                            const std::string& weak_text,
                                            uint32_t row_id) const final;

  const VariableLengthConfig& config() const { return _config; }

 private:
  cold_start::PhraseList weakSamples(const std::string& weak_text, std::mt19937& generator) const;
  cold_start::PhraseList covering(const cold_start::Phrase& words, std::mt19937& generator) const;
  cold_start::PhraseList slices(const cold_start::Phrase& words, std::mt19937& generator) const;

  // Word noise, then character noise.
  std::string noisyText(const cold_start::Phrase& words, std::mt19937& generator) const;
  std::string wordNoise(const cold_start::Phrase& words, std::mt19937& generator) const;

  VariableLengthConfig _config;
};

}  // namespace kestrin::data
