#include "data/transformations/cold_start/ColdStartSampling.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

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

PhraseList samplePhrases(const PhraseList& phrases, uint32_t k, uint64_t reps,
                         std::mt19937& generator) {
  if (reps == 0) {
    throw std::invalid_argument("Invalid number of sampling repetitions: must be greater than 0.");
  }
  PhraseList samples;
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
  if (weak.empty()) {
    return {strong};
  }
  // In 64 bits: in 32, a ratio of 2^31 over two weak phrases would ask for
  // no sample at all.
  const uint64_t reps = uint64_t{ratio} * weak.size();
  if (strong.size() > k.value()) {
    util::checkedArrayBytes({reps}, sizeof(Phrase) + uint64_t{*k} * sizeof(std::string),
                            "strong_to_weak_ratio");
  }
  PhraseList strong_samples = samplePhrases({strong}, *k, reps, generator);
  PhraseList merged = std::move(weak);
  merged.insert(merged.end(), std::make_move_iterator(strong_samples.begin()),
                std::make_move_iterator(strong_samples.end()));
  merged.push_back(strong);
  return merged;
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
    Phrase sample = i < strong_samples.size() ? std::move(strong_samples[i]) : strong;
    sample.insert(sample.end(), std::make_move_iterator(weak[i].begin()),
                  std::make_move_iterator(weak[i].end()));
    merged.push_back(std::move(sample));
  }
  return merged;
}

PhraseList merge(PhraseList weak, const Phrase& strong, std::optional<uint32_t> k,
                 std::optional<uint32_t> ratio, std::mt19937& generator) {
  if (ratio) {
    return mergeWithRatio(std::move(weak), strong, k, *ratio, generator);
  }
  return mergeByPairing(std::move(weak), strong, k, generator);
}

}  // namespace kestrin::data::cold_start
