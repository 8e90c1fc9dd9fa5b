#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>

namespace kestrin::data {

// Settings of the variable-length cold-start augmentation: how the weak
// words are cut into covering chunks and random slices, how they are merged
// with the strong words, and the word and character noise applied to each
// text. The defaults add no noise.
class VariableLengthConfig {
 public:
  // Fails with std::invalid_argument for a length of 0, a probability below
  // 0 or above 1 (NaN is neither) or a minimum length above its maximum.
  explicit VariableLengthConfig(
      uint64_t covering_min_length = 5, uint64_t covering_max_length = 40,
      std::optional<uint32_t> max_covering_samples = std::nullopt, uint64_t slice_min_length = 5,
      std::optional<uint64_t> slice_max_length = std::nullopt, uint32_t num_slices = 7,
      bool add_whole_doc = true, bool prefilter_punctuation = true,
      uint32_t strong_sample_num_words = 3,
      std::optional<uint32_t> strong_to_weak_ratio = std::nullopt,
      float stopword_removal_probability = 0, float stopword_insertion_probability = 0,
      float word_removal_probability = 0, float word_perturbation_probability = 0,
      uint64_t chars_replace_with_space = 0, uint64_t chars_deleted = 0,
      uint64_t chars_duplicated = 0, uint64_t chars_replace_with_adjacents = 0);

  // The eighteen fields in declaration order, without header or version.
  void saveToStream(std::ostream& output) const;

  // Reads what saveToStream wrote (later bytes are ignored), refusing a
  // length of 0 and a minimum above its maximum as the constructor does; a
  // probability is taken as stored.
  static std::shared_ptr<VariableLengthConfig> loadFromStream(std::istream& input);

  // Covering chunks partition the weak words in order.
  uint64_t covering_min_length;
  uint64_t covering_max_length;
  // When set, at most this many covering chunks survive, chosen at random.
  std::optional<uint32_t> max_covering_samples;
  // Slices are drawn at random positions; absent slice_max_length means up
  // to all words.
  uint64_t slice_min_length;
  std::optional<uint64_t> slice_max_length;
  uint32_t num_slices;
  // Adds one text made of the whole document when at least two were made.
  bool add_whole_doc;
  // Punctuation becomes white space before a text is split into words.
  bool prefilter_punctuation;
  uint32_t strong_sample_num_words;
  // When set, the ratio merge with this ratio; otherwise the pairing merge.
  std::optional<uint32_t> strong_to_weak_ratio;

  float stopword_removal_probability;
  float stopword_insertion_probability;
  float word_removal_probability;
  float word_perturbation_probability;

  // Typos per text: bytes turned into spaces, deleted, doubled and replaced
  // by a neighbouring keyboard key.
  uint64_t chars_replace_with_space;
  uint64_t chars_deleted;
  uint64_t chars_duplicated;
  uint64_t chars_replace_with_adjacents;

 private:
  void validate() const;
  void checkLengths() const;
  void checkLengthOrder() const;
  // Every row with a weak word gets num_slices slices, whatever its length:
  // refused when the smallest such document could not be augmented.
  void checkSliceCount() const;
};

}  // namespace kestrin::data
