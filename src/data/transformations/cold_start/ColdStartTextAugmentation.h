#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/columns/MapInput.h"
#include "data/transformations/cold_start/ColdStartConfig.h"
#include "data/transformations/cold_start/ColdStartSampling.h"
#include "data/transformations/cold_start/TextAugmentationBase.h"

namespace kestrin::data {

// Cuts the weak text of a document into phrases at punctuation and into
// fixed chunks, and pairs them with words of the strong text. Each text is
// its words, each followed by one space.
class ColdStartTextAugmentation final : public cold_start::TextAugmentationBase {
 public:
  // Fails with std::invalid_argument for an inconsistent configuration.
  ColdStartTextAugmentation(std::vector<std::string> strong_column_names,
                            std::vector<std::string> weak_column_names,
                            std::string output_column_name, const ColdStartConfig& config,
                            uint32_t seed);

  std::vector<std::string> augmentSingleRow(const std::string& strong_text,
                                            const std::string& weak_text,
                                            uint32_t row_id) const final;

  // The texts of one document given as column name to text, with the seed
  // as its row id; empty texts are kept.
  std::vector<std::string> augmentMapInput(const MapInput& document) const;

  const ColdStartConfig& config() const { return _config; }

 private:
  void validate() const;

  cold_start::Phrase strongPhrase(const std::string& text) const;
  cold_start::PhraseList weakPhrases(const std::string& text, std::mt19937& generator) const;

  ColdStartConfig _config;
};

}  // namespace kestrin::data
