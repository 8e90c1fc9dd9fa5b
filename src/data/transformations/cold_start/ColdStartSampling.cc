/*
 * Draws random word samples from phrases and combines weak phrases with a strong one, either by
 * appending samples in a ratio or by putting one before each weak phrase. Both merges draw through
 * samplePhrases from the caller's generator, so the number and order of draws decide the result.
 * The byte counts mirror step by step what the merges allocate and have to change along with them.
 * The ratio merge checks its own count before sampling; the pairing merge does no such check
 * itself.
 */
#include "data/transformations/cold_start/ColdStartSampling.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <stdexcept>

#include "data/columns/StringBytes.h"
#include "text/StringManipulation.h"
#include "utils/parsing/Validation.h"
#include "utils/random/Random.h"

namespace kestrin::data::cold_start {

Phrase wordsOf(std::string text, bool replace_punctuation) {
  if (replace_punctuation) {
    text = text::replacePunctuation(std::move(text), ' ');
  }
  // The tokenizer drops white space, so stripping it from the ends first
  // changes nothing.
  return text::tokenizeSentence(text);
}

PhraseSizes PhraseSizes::of(const Phrase& phrase) {
  PhraseSizes sizes;
  for (const auto& word : phrase) {
    sizes.words++;
    sizes.chars += word.size();
    sizes.heap += string_bytes::copied(word.size());
  }
  return sizes;
}

// Takes the longest words as the worst case: for lengths 3, 9 and 5 and a count of 2 it sums 9 and
// 5, giving 14 chars. The heap total is an upper bound provided string_bytes::copied does not fall
// as length grows.
PhraseSizes PhraseSizes::largest(const Phrase& phrase, uint64_t count) {
  std::vector<uint64_t> lengths;
  lengths.reserve(phrase.size());
  for (const auto& word : phrase) {
    lengths.push_back(word.size());
  }
  // Capped at the number of words, so the iterators below stay within the list when count is
  // larger.
  const auto taken = static_cast<std::ptrdiff_t>(std::min<uint64_t>(count, lengths.size()));
  std::partial_sort(lengths.begin(), lengths.begin() + taken, lengths.end(), std::greater<>());
  PhraseSizes sizes;
  for (auto length = lengths.begin(); length != lengths.begin() + taken; ++length) {
    sizes.words++;
    sizes.chars += *length;
    sizes.heap += string_bytes::copied(*length);
  }
  return sizes;
}

// Slides a window over the words: lengths 4, 1 and 6 with a length of 2 give runs of 4, 5 and 7
// chars, so 7 is kept. The chars and heap maxima are tracked apart and may come from different
// runs, which makes the result a bound rather than the size of one run.
PhraseSizes PhraseSizes::widestRun(const Phrase& phrase, uint64_t length) {
  PhraseSizes widest;
  PhraseSizes run;
  for (size_t end = 0; end < phrase.size(); end++) {
    run.chars += phrase[end].size();
    run.heap += string_bytes::copied(phrase[end].size());
    // The word leaving the window is removed after the new one is added, so a length of 0
    // subtracts the word just added and the sums stay 0.
    if (end >= length) {
      run.chars -= phrase[end - length].size();
      run.heap -= string_bytes::copied(phrase[end - length].size());
    }
    widest.chars = std::max(widest.chars, run.chars);
    widest.heap = std::max(widest.heap, run.heap);
  }
  widest.words = std::min<uint64_t>(length, phrase.size());
  return widest;
}

PhraseList samplePhrases(const PhraseList& phrases, uint32_t k, uint64_t reps,
                         std::mt19937& generator) {
  if (reps == 0) {
    throw std::invalid_argument("Invalid number of sampling repetitions: must be greater than 0.");
  }
  uint64_t count = 0;
  for (const auto& phrase : phrases) {
    // With k = 3 and reps = 4, phrases of 2 and 5 words give 1 + 4 = 5 entries.
    count += phrase.size() <= k ? 1 : reps;
  }
  PhraseList samples;
  samples.reserve(count);
  for (const auto& phrase : phrases) {
    if (phrase.size() <= k) {
      samples.push_back(phrase);
      continue;
    }
    // Each repetition shuffles the arrangement the one before left.
    std::vector<size_t> positions(phrase.size());
    std::iota(positions.begin(), positions.end(), 0);
    for (uint64_t rep = 0; rep < reps; rep++) {
      random::shuffle(positions.begin(), positions.end(), generator);
      // The first k shuffled positions are the sample, and sorting them restores phrase order: 3,
      // 0, 4, 1, 2 with k = 3 picks words 0, 3 and 4. Positions are distinct, so a word repeats
      // only if the phrase repeats it. k is below the phrase size here, so the range is valid. The
      // next shuffle starts from this partly sorted order, so changing the sort also changes later
      // samples.
      std::sort(positions.begin(), positions.begin() + k);
      Phrase sample;
      sample.reserve(k);
      for (size_t i = 0; i < k; i++) {
        sample.push_back(phrase[positions[i]]);
      }
      samples.push_back(std::move(sample));
    }
  }
  return samples;
}

PhraseList mergeWithRatio(PhraseList weak, const Phrase& strong, std::optional<uint32_t> k,
                          uint32_t ratio, std::mt19937& generator) {
  // Returns before k is looked at, so an absent k matters only when there are weak phrases.
  if (weak.empty()) {
    return {strong};
  }
  // In 64 bits: in 32, a ratio of 2^31 over two weak phrases would ask for
  // no sample at all.
  const uint64_t reps = uint64_t{ratio} * weak.size();
  // Runs before anything is sampled, so an oversized request fails without allocating it.
  // k.value() throws when k is absent, which makes the plain *k below valid.
  util::checkedArrayBytes({ratioMergeBytes(weak.size(), strong, k.value(), ratio)}, 1,
                          "strong_to_weak_ratio");
  // Three weak phrases, a ratio of 2 and a strong phrase longer than k give 6 samples and 3 + 6 +
  // 1 = 10 merged phrases. A strong phrase of at most k words comes back once instead, so the
  // result has 5. A ratio of 0 makes reps 0, which samplePhrases refuses.
  PhraseList strong_samples = samplePhrases({strong}, *k, reps, generator);
  PhraseList merged;
  merged.reserve(weak.size() + strong_samples.size() + 1);
  merged.insert(merged.end(), std::make_move_iterator(weak.begin()),
                std::make_move_iterator(weak.end()));
  merged.insert(merged.end(), std::make_move_iterator(strong_samples.begin()),
                std::make_move_iterator(strong_samples.end()));
  merged.push_back(strong);
  return merged;
}

namespace {

// What samplePhrases({strong}, k, reps) allocates: the two copies of the
// strong phrase its argument is made of, while it runs, and its samples.
uint64_t strongSampleBytes(const Phrase& strong, uint32_t k, uint64_t reps,
                           const std::string& name) {
  // Counted twice below: the braces in {strong} copy the phrase into an initializer list, and the
  // vector copies it from there.
  const uint64_t whole = sizeof(Phrase) + PhraseSizes::of(strong).copyBytes();
  const uint64_t argument = 2 * whole + sizeof(Phrase);
  if (strong.size() <= k) {
    return argument + sizeof(Phrase) + whole;
  }
  const uint64_t sample = sizeof(Phrase) + PhraseSizes::largest(strong, k).copyBytes();
  // The position array is counted once because all repetitions reuse it. Each sample is charged as
  // if it had drawn the k longest words.
  return argument + strong.size() * sizeof(size_t) + util::arrayBytes({reps}, sample, name);
}

}  // namespace

uint64_t ratioMergeBytes(uint64_t weak_phrases, const Phrase& strong, uint32_t k, uint32_t ratio) {
  const uint64_t whole = sizeof(Phrase) + PhraseSizes::of(strong).copyBytes();
  if (weak_phrases == 0) {
    return sizeof(Phrase) + whole;
  }
  // Saturates instead of wrapping, so a huge product cannot turn into a small count that passes
  // the check.
  const uint64_t reps = util::saturatingMultiply(ratio, weak_phrases);
  const uint64_t samples = strong.size() <= k ? 1 : reps;
  // The merged list holds the weak phrases, the samples moved in and a copy
  // of the strong phrase.
  return strongSampleBytes(strong, k, reps, "strong_to_weak_ratio") +
         util::arrayBytes({util::saturatingAdd(weak_phrases, util::saturatingAdd(samples, 1))},
                          sizeof(Phrase), "strong_to_weak_ratio") +
         whole;
}

uint64_t pairingMergeBytes(uint64_t weak_phrases, uint64_t weak_words, const Phrase& strong,
                           std::optional<uint32_t> k) {
  if (weak_phrases == 0) {
    return sizeof(Phrase) + sizeof(Phrase) + PhraseSizes::of(strong).copyBytes();
  }
  uint64_t bytes = util::arrayBytes({weak_phrases}, sizeof(Phrase), "num_slices");
  // Every sample starts with the strong phrase whole (copied) or with a
  // sample of k of its words (moved in), and takes the weak words after it.
  uint64_t strong_words = strong.size();
  if (k) {
    bytes += strongSampleBytes(strong, *k, weak_phrases, "num_slices");
    strong_words = std::min<uint64_t>(strong.size(), *k);
  }
  // These are the cases where samples hold the whole strong phrase, so its string storage is
  // charged once per weak phrase.
  if (!k || strong.size() <= *k) {
    bytes += util::arrayBytes({weak_phrases, PhraseSizes::of(strong).heap}, 1, "num_slices");
  }
  // Four weak phrases of 30 words in all, with 3 of 10 strong words each, need 4 × 3 + 30 = 42
  // string objects. The weak words are moved, so just their objects are counted, not their
  // characters.
  bytes += util::arrayBytes({weak_phrases, strong_words}, sizeof(std::string), "num_slices");
  return bytes + util::arrayBytes({weak_words}, sizeof(std::string), "num_slices");
}

PhraseList mergeByPairing(PhraseList weak, const Phrase& strong, std::optional<uint32_t> k,
                          std::mt19937& generator) {
  if (weak.empty()) {
    return {strong};
  }
  PhraseList strong_samples;
  if (k) {
    strong_samples = samplePhrases({strong}, *k, static_cast<uint32_t>(weak.size()), generator);
  }
  PhraseList merged;
  merged.reserve(weak.size());
  for (size_t i = 0; i < weak.size(); i++) {
    // samplePhrases returns a single entry when the strong phrase has at most k words: with 4 weak
    // phrases the first takes that entry and the other three fall back to the strong phrase. The
    // fallback also covers an absent k, where the list is empty.
    Phrase sample = i < strong_samples.size() ? std::move(strong_samples[i]) : strong;
    sample.reserve(sample.size() + weak[i].size());
    sample.insert(sample.end(), std::make_move_iterator(weak[i].begin()),
                  std::make_move_iterator(weak[i].end()));
    merged.push_back(std::move(sample));
  }
  return merged;
}

PhraseList merge(PhraseList weak, const Phrase& strong, std::optional<uint32_t> k,
                 std::optional<uint32_t> ratio, std::mt19937& generator) {
  // Tests whether a ratio is present, not its value, so a ratio of 0 still selects the ratio
  // merge.
  if (ratio) {
    return mergeWithRatio(std::move(weak), strong, k, *ratio, generator);
  }
  return mergeByPairing(std::move(weak), strong, k, generator);
}

}  // namespace kestrin::data::cold_start
