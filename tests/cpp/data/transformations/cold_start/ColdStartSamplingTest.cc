/*
 * Tests phrase sampling and the two ways of merging strong and weak phrases, largely by replaying
 * them. A second generator with the same seed runs either a hand-written shuffle or a direct
 * samplePhrases call, and the output must match it. Because the draws come from the generator
 * passed in, their number is part of the behaviour: several tests compare generator states to show
 * which inputs must leave the stream alone.
 */
#include "data/transformations/cold_start/ColdStartSampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/ExpectError.h"

namespace kestrin::data::cold_start {
namespace {

using testing::expectError;

Phrase numbered(const std::string& prefix, size_t count) {
  Phrase words;
  for (size_t i = 0; i < count; i++) {
    words.push_back(prefix + std::to_string(i));
  }
  return words;
}

// A uniform integer in [0, range - 1] as the row streams define it: the low
// bits of one output, as many as range - 1 needs, redrawn until below range.
uint32_t drawBelow(std::mt19937& generator, uint32_t range) {
  // A range of 1 takes nothing from the generator; a draw here would shift the values that follow.
  if (range == 1) {
    return 0;
  }
  // For range 9, bit_width(8) is 4 and the mask is 15, so results 9 to 15 are redrawn. The shift
  // is done in 64 bits because the width can reach 32.
  const uint32_t mask = (uint64_t(1) << std::bit_width(range - 1)) - 1;
  uint32_t value;
  do {
    value = static_cast<uint32_t>(generator()) & mask;
  } while (value >= range);
  return value;
}

bool isSubsequence(const Phrase& sample, const Phrase& phrase) {
  auto next = phrase.begin();
  for (const auto& word : sample) {
    next = std::find(next, phrase.end(), word);
    if (next == phrase.end()) {
      return false;
    }
    ++next;
  }
  return true;
}

TEST(ColdStartSampling, SamplesShuffleOneArrangementAcrossRepetitions) {
  const Phrase phrase = numbered("w", 9);
  const uint32_t k = 4;
  const uint32_t reps = 3;

  std::mt19937 reference(77);
  PhraseList expected;
  std::vector<size_t> positions(phrase.size());
  std::iota(positions.begin(), positions.end(), 0);
  for (uint32_t rep = 0; rep < reps; rep++) {
    // The shuffle covers all 9 positions although 4 are used, because the rest carries into the
    // next repetition and the number of draws must match. Position i swaps with one of the 9 - i
    // from i onward; the final position has no choice left.
    for (size_t i = 0; i + 1 < positions.size(); i++) {
      const uint32_t j = drawBelow(reference, static_cast<uint32_t>(positions.size() - i));
      if (j != 0) {
        std::swap(positions[i], positions[i + j]);
      }
    }
    // The sort is part of the arrangement the next shuffle starts from.
    std::sort(positions.begin(), positions.begin() + k);
    Phrase sample;
    for (size_t i = 0; i < k; i++) {
      sample.push_back(phrase[positions[i]]);
    }
    expected.push_back(sample);
  }

  std::mt19937 generator(77);
  const Phrase short_phrase = numbered("s", 4);
  // The four-word phrase goes first: had it drawn anything, the samples of the long one would
  // differ.
  const auto samples = samplePhrases({short_phrase, phrase}, k, reps, generator);
  ASSERT_EQ(samples.size(), 1 + reps);
  EXPECT_EQ(samples[0], short_phrase);
  EXPECT_EQ(PhraseList(samples.begin() + 1, samples.end()), expected);
  EXPECT_EQ(generator, reference);
  for (const auto& sample : expected) {
    EXPECT_TRUE(isSubsequence(sample, phrase));
  }
}

TEST(ColdStartSampling, ShortPhrasesAreKeptWithoutDrawing) {
  std::mt19937 generator(5);
  const std::mt19937 untouched = generator;
  // None has more than 3 words, so each comes back once despite 1000 repetitions. Zero repetitions
  // are refused even for an empty list.
  const PhraseList phrases = {{}, {"a"}, {"a", "b", "a"}};
  EXPECT_EQ(samplePhrases(phrases, 3, 1000, generator), phrases);
  EXPECT_EQ(generator, untouched);

  for (const PhraseList& list : {PhraseList{}, phrases}) {
    expectError<std::invalid_argument>(
        [&] { samplePhrases(list, 3, 0, generator); },
        "Invalid number of sampling repetitions: must be greater than 0.");
  }
}

TEST(ColdStartSampling, RatioMergeListsWeakThenStrongSamplesThenStrong) {
  const Phrase strong = numbered("s", 5);
  const PhraseList weak = {{"a"}, {"b", "c"}};

  std::mt19937 generator(9);
  std::mt19937 reference(9);
  // Two weak phrases at a ratio of 3 ask for 6 strong samples, and strong itself closes the list.
  const auto merged = mergeWithRatio(weak, strong, 2, 3, generator);
  const auto strong_samples = samplePhrases({strong}, 2, 6, reference);
  ASSERT_EQ(merged.size(), 2 + 6 + 1u);
  EXPECT_EQ(PhraseList(merged.begin(), merged.begin() + 2), weak);
  EXPECT_EQ(PhraseList(merged.begin() + 2, merged.end() - 1), strong_samples);
  EXPECT_EQ(merged.back(), strong);

  // With no weak phrases the missing sample size does not matter; with some, it raises
  // bad_optional_access.
  EXPECT_EQ(mergeWithRatio({}, strong, std::nullopt, 3, generator), PhraseList{strong});
  EXPECT_THROW(mergeWithRatio(weak, strong, std::nullopt, 3, generator), std::bad_optional_access);
  EXPECT_THROW(mergeWithRatio(weak, strong, 2, 0, generator), std::invalid_argument);
}

// ratio × |weak| in 32 bits would ask for no samples (2^32) or two (2^32 + 2).
TEST(ColdStartSampling, RatioMergeCountsSamplesWithoutWrapping) {
  const Phrase strong = numbered("s", 201);
  std::mt19937 generator(9);
  for (const auto& [ratio, weak_phrases] :
       std::vector<std::pair<uint32_t, size_t>>{{1U << 31, 2}, {(1U << 31) + 1, 2}}) {
    const PhraseList weak(weak_phrases, Phrase{"w"});
    expectError<std::invalid_argument>(
        [&] { mergeWithRatio(weak, strong, 200, ratio, generator); },
        "Invalid parameter: strong_to_weak_ratio asks for more than 2^40 bytes.");
  }
  // A strong phrase of at most k words is kept whole, whatever the ratio.
  EXPECT_EQ(mergeWithRatio({{"w"}, {"v"}}, strong, 201, 1U << 31, generator).size(), 4u);
}

TEST(ColdStartSampling, PairingMergePrefixesEachWeakPhrase) {
  const Phrase strong = numbered("s", 5);
  const PhraseList weak = {{"a"}, {}, {"b", "c"}};

  std::mt19937 generator(11);
  std::mt19937 reference(11);
  const auto strong_samples = samplePhrases({strong}, 2, 3, reference);
  const auto merged = mergeByPairing(weak, strong, 2, generator);
  ASSERT_EQ(merged.size(), weak.size());
  for (size_t i = 0; i < weak.size(); i++) {
    Phrase expected = strong_samples[i];
    expected.insert(expected.end(), weak[i].begin(), weak[i].end());
    EXPECT_EQ(merged[i], expected);
  }

  const PhraseList whole_strong = {{"s0", "s1", "s2", "s3", "s4", "a"},
                                   {"s0", "s1", "s2", "s3", "s4"},
                                   {"s0", "s1", "s2", "s3", "s4", "b", "c"}};
  // Without a sample size, or with one equal to the strong length of 5, the whole strong phrase is
  // used and nothing is drawn.
  for (std::optional<uint32_t> k : {std::optional<uint32_t>(), std::optional<uint32_t>(5)}) {
    const std::mt19937 untouched = generator;
    EXPECT_EQ(mergeByPairing(weak, strong, k, generator), whole_strong);
    EXPECT_EQ(generator, untouched);
  }
  // Without weak phrases there is nothing to pair, so strong comes back whole even though k is 2.
  EXPECT_EQ(mergeByPairing({}, strong, 2, generator), PhraseList{strong});
}

TEST(ColdStartSampling, WordsAreTokensWithOptionalPunctuationRemoval) {
  EXPECT_EQ(wordsOf("  Red-Apple, é!\t", true), (Phrase{"Red", "Apple", "é"}));
  EXPECT_EQ(wordsOf("  Red-Apple, é!\t", false), (Phrase{"Red", "-", "Apple", ",", "é", "!"}));
  EXPECT_EQ(wordsOf(" \n ", true), Phrase{});
}

}  // namespace
}  // namespace kestrin::data::cold_start
