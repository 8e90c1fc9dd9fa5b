#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

// Phrase sampling and the strong/weak merges shared by the cold-start
// augmentations. Every draw comes from the generator of the row being
// augmented.
namespace kestrin::data::cold_start {

using Phrase = std::vector<std::string>;
using PhraseList = std::vector<Phrase>;

// Words and single non-word symbols of the text, optionally with ASCII
// punctuation turned into spaces first.
Phrase wordsOf(std::string text, bool replace_punctuation);

// The sizes of words as copies of them allocate, for memory checks that
// count phrases before making them.
struct PhraseSizes {
  uint64_t words = 0;
  uint64_t chars = 0;
  // What copy-constructed strings of the words allocate beyond the objects.
  uint64_t heap = 0;

  // Of every word of the phrase.
  static PhraseSizes of(const Phrase& phrase);
  // At least those of any `count` of its words: its largest ones.
  static PhraseSizes largest(const Phrase& phrase, uint64_t count);
  // At least those of any run of at most `length` consecutive words.
  static PhraseSizes widestRun(const Phrase& phrase, uint64_t length);

  // A list of these words made by copying them: its elements and their
  // strings.
  uint64_t copyBytes() const { return words * sizeof(std::string) + heap; }
};

// Every phrase of at most k words as it is; every longer one replaced by
// reps samples of k of its words, kept in phrase order. Fails for reps of 0.
PhraseList samplePhrases(const PhraseList& phrases, uint32_t k, uint64_t reps,
                         std::mt19937& generator);

// The weak phrases, then ratio × |weak| samples of k strong words, then the
// strong phrase whole; the strong phrase alone when there is no weak phrase.
// With weak phrases, an absent k fails with std::bad_optional_access, and
// samples too many to hold with the memory errors of util::checkedArrayBytes.
PhraseList mergeWithRatio(PhraseList weak, const Phrase& strong, std::optional<uint32_t> k,
                          uint32_t ratio, std::mt19937& generator);

// What mergeWithRatio allocates for that many weak phrases beyond the weak
// phrases themselves: the memory check's count, which it refuses naming
// "strong_to_weak_ratio". Refuses more than 2^40 bytes under that name.
uint64_t ratioMergeBytes(uint64_t weak_phrases, const Phrase& strong, uint32_t k, uint32_t ratio);

// One sample per weak phrase: a sample of k strong words (the strong phrase
// whole when k is absent or it has at most k words) followed by the weak
// phrase; the strong phrase alone when there is no weak phrase.
PhraseList mergeByPairing(PhraseList weak, const Phrase& strong, std::optional<uint32_t> k,
                          std::mt19937& generator);

// What mergeByPairing allocates for weak phrases of that many words in all
// beyond the weak phrases themselves, which it moves into the samples.
uint64_t pairingMergeBytes(uint64_t weak_phrases, uint64_t weak_words, const Phrase& strong,
                           std::optional<uint32_t> k);

// The ratio merge when a ratio is given, otherwise the pairing merge.
PhraseList merge(PhraseList weak, const Phrase& strong, std::optional<uint32_t> k,
                 std::optional<uint32_t> ratio, std::mt19937& generator);

}  // namespace kestrin::data::cold_start
