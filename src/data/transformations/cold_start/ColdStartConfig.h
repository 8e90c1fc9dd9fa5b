#pragma once

#include <cstdint>
#include <optional>

namespace kestrin::data {

// Settings of the phrase-based cold-start augmentation; the defaults are the
// values every caller uses.
struct ColdStartConfig {
  // A weak phrase ending at punctuation is emitted only with at least this
  // many words; a shorter one continues into the next.
  std::optional<uint32_t> weak_min_len = 10;
  // A weak phrase is cut as soon as it holds this many words.
  std::optional<uint32_t> weak_max_len = 50;
  // The weak words are also cut into running chunks of this many words,
  // across punctuation.
  std::optional<uint32_t> weak_chunk_len = 25;
  // Every weak phrase longer than this is replaced by weak_sample_reps
  // random samples of this many of its words.
  std::optional<uint32_t> weak_sample_num_words;
  uint32_t weak_sample_reps = 1;
  // The strong phrase keeps only its first this-many words.
  std::optional<uint32_t> strong_max_len;
  // Size of the random samples of the strong phrase.
  std::optional<uint32_t> strong_sample_num_words = 3;
  // When set, strong samples follow the weak phrases, this many per weak
  // phrase; otherwise each weak phrase is paired with one strong sample.
  std::optional<uint32_t> strong_to_weak_ratio;
};

}  // namespace kestrin::data
