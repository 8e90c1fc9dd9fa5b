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

  // A document whose texts the machine cannot hold is refused before any is
  // made, naming num_slices (or strong_to_weak_ratio, when the ratio merge's
  // strong samples are what does not fit).
  std::vector<std::string> augmentSingleRow(const std::string& strong_text,
                                            const std::string& weak_text,
                                            uint32_t row_id) const final;

  const VariableLengthConfig& config() const { return _config; }

  // What one document's augmentation takes, counted from its words before
  // any sample is made (upper bounds): how many texts it returns, what they
  // hold with their list, and the most it holds at once, its texts
  // included; each also with the ratio merge's strong samples.
  struct RowBytes {
    uint64_t texts = 0;
    uint64_t held = 0;
    uint64_t working = 0;
    uint64_t texts_with_ratio_samples = 0;
    uint64_t held_with_ratio_samples = 0;
    uint64_t working_with_ratio_samples = 0;
  };

  // Refuses more than 2^40 bytes naming num_slices or strong_to_weak_ratio.
  static RowBytes rowBytes(const VariableLengthConfig& config, const cold_start::Phrase& strong,
                           const cold_start::Phrase& weak, uint64_t strong_text_length,
                           uint64_t weak_text_length);

  // What apply allocates for these columns once their texts are joined: the
  // memory check's count, which it refuses before augmenting any row.
  struct AugmentedBytes {
    uint64_t bytes = 0;
    uint64_t with_ratio_samples = 0;
  };
  AugmentedBytes augmentedBytes(ColumnMap columns) const;

 private:
  void checkMemory(const ColumnMap& joined) const final;
  AugmentedBytes joinedBytes(const ColumnMap& joined) const;
  void checkFits(uint64_t bytes, uint64_t bytes_with_ratio_samples) const;

  // Slices are at most this many of a document's words.
  static uint64_t longestSlice(const VariableLengthConfig& config, uint64_t words);

  cold_start::PhraseList weakSamples(const cold_start::Phrase& words,
                                     std::mt19937& generator) const;
  cold_start::PhraseList covering(const cold_start::Phrase& words, std::mt19937& generator) const;
  cold_start::PhraseList slices(const cold_start::Phrase& words, std::mt19937& generator) const;

  // Word noise, then character noise.
  std::string noisyText(const cold_start::Phrase& words, std::mt19937& generator) const;
  std::string wordNoise(const cold_start::Phrase& words, std::mt19937& generator) const;

  VariableLengthConfig _config;
};

}  // namespace kestrin::data
