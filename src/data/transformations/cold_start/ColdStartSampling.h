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

// One sample per weak phrase: a sample of k strong words (the strong phrase
// whole when k is absent or it has at most k words) followed by the weak
// phrase; the strong phrase alone when there is no weak phrase.
PhraseList mergeByPairing(PhraseList weak, const Phrase& strong, std::optional<uint32_t> k,
                          std::mt19937& generator);

// The ratio merge when a ratio is given, otherwise the pairing merge.
PhraseList merge(PhraseList weak, const Phrase& strong, std::optional<uint32_t> k,
                 std::optional<uint32_t> ratio, std::mt19937& generator);

}  // namespace kestrin::data::cold_start
