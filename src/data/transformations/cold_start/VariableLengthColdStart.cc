#include "data/transformations/cold_start/VariableLengthColdStart.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "text/Typos.h"
#include "utils/parsing/Validation.h"
#include "utils/random/Random.h"

namespace kestrin::data {

namespace {

using cold_start::Phrase;
using cold_start::PhraseList;

// Membership is case-sensitive: "The" is not a stop word.
constexpr std::array<std::string_view, 209> kStopWords = {
    "a",          "about",    "above",     "after",      "again",   "against", "ain",
    "all",        "am",       "an",        "and",        "any",     "are",     "aren",
    "aren't",     "as",       "at",        "be",         "because", "been",    "before",
    "being",      "below",    "between",   "both",       "but",     "by",      "can",
    "couldn",     "couldn't", "d",         "did",        "didn",    "didn't",  "do",
    "does",       "doesn",    "doesn't",   "doing",      "don",     "don't",   "down",
    "during",     "each",     "few",       "for",        "from",    "further", "had",
    "hadn",       "hadn't",   "has",       "hasn",       "hasn't",  "have",    "haven",
    "haven't",    "having",   "he",        "her",        "here",    "hers",    "herself",
    "him",        "himself",  "his",       "how",        "i",       "if",      "in",
    "into",       "is",       "isn",       "isn't",      "it",      "it's",    "its",
    "itself",     "just",     "ll",        "m",          "ma",      "me",      "mightn",
    "mightn't",   "more",     "most",      "mustn",      "mustn't", "my",      "myself",
    "needn",      "needn't",  "no",        "nor",        "not",     "now",     "o",
    "of",         "off",      "on",        "once",       "only",    "or",      "other",
    "our",        "ours",     "ourselves", "out",        "over",    "own",     "re",
    "s",          "same",     "shan",      "shan't",     "she",     "she's",   "should",
    "should've",  "shouldn",  "shouldn't", "so",         "some",    "such",    "t",
    "than",       "that",     "that'll",   "the",        "their",   "theirs",  "them",
    "themselves", "then",     "there",     "these",      "they",    "this",    "those",
    "through",    "to",       "too",       "under",      "until",   "up",      "ve",
    "very",       "was",      "wasn",      "wasn't",     "we",      "were",    "weren",
    "weren't",    "what",     "when",      "where",      "which",   "while",   "who",
    "whom",       "why",      "will",      "with",       "won",     "won't",   "wouldn",
    "wouldn't",   "y",        "you",       "you'd",      "you'll",  "you're",  "you've",
    "your",       "yours",    "yourself",  "yourselves", "could",   "he'd",    "he'll",
    "he's",       "here's",   "how's",     "i'd",        "i'll",    "i'm",     "i've",
    "let's",      "ought",    "she'd",     "she'll",     "that's",  "there's", "they'd",
    "they'll",    "they're",  "they've",   "we'd",       "we'll",   "we're",   "we've",
    "what's",     "when's",   "where's",   "who's",      "why's",   "would"};

bool isStopWord(std::string_view word) {
  static const std::unordered_set<std::string_view> stop_words(kStopWords.begin(),
                                                               kStopWords.end());
  return stop_words.contains(word);
}

float uniformFloat(std::mt19937& generator) {
  return static_cast<float>(static_cast<uint32_t>(generator())) * 0x1p-32F;
}

// An event of probability p, drawn as p > x for a fresh uniform x.
bool happens(float probability, std::mt19937& generator) {
  return probability > uniformFloat(generator);
}

Phrase wordRange(const Phrase& words, size_t start, size_t length) {
  return Phrase(words.begin() + start, words.begin() + start + length);
}

}  // namespace

VariableLengthColdStart::VariableLengthColdStart(std::vector<std::string> strong_column_names,
                                                 std::vector<std::string> weak_column_names,
                                                 std::string output_column_name,
                                                 const VariableLengthConfig& config, uint32_t seed)
    : TextAugmentationBase(std::move(strong_column_names), std::move(weak_column_names),
                           std::move(output_column_name), seed),
      _config(config) {}

// Every draw of a row comes from its one generator, in this order: the
// covering, its shuffle, the slices, the merge's sampling, the noise of each
// sample and last the whole document's.
std::vector<std::string> VariableLengthColdStart::augmentSingleRow(const std::string& strong_text,
                                                                   const std::string& weak_text,
                                                                   uint32_t row_id) const {
  auto generator = rowGenerator(row_id);
  const Phrase strong = cold_start::wordsOf(strong_text, _config.prefilter_punctuation);
  const PhraseList merged =
      cold_start::merge(weakSamples(weak_text, generator), strong, _config.strong_sample_num_words,
                        _config.strong_to_weak_ratio, generator);

  std::vector<std::string> texts;
  for (const auto& sample : merged) {
    auto text = noisyText(sample, generator);
    if (!text.empty()) {
      texts.push_back(std::move(text));
    }
  }
  if (_config.add_whole_doc && texts.size() >= 2) {
    const Phrase document =
        cold_start::wordsOf(strong_text + " " + weak_text, _config.prefilter_punctuation);
    texts.push_back(noisyText(document, generator));
  }
  return texts;
}

PhraseList VariableLengthColdStart::weakSamples(const std::string& weak_text,
                                                std::mt19937& generator) const {
  const Phrase words = cold_start::wordsOf(weak_text, _config.prefilter_punctuation);
  if (words.empty()) {
    return {};
  }
  PhraseList samples = covering(words, generator);
  if (_config.max_covering_samples && samples.size() > *_config.max_covering_samples) {
    random::shuffle(samples.begin(), samples.end(), generator);
    samples.resize(*_config.max_covering_samples);
  }
  PhraseList random_slices = slices(words, generator);
  samples.insert(samples.end(), std::make_move_iterator(random_slices.begin()),
                 std::make_move_iterator(random_slices.end()));
  return samples;
}

// Consecutive chunks of random length holding every word once. A remainder
// shorter than the minimum joins the chunk before it, so the last chunk may
// exceed the maximum.
PhraseList VariableLengthColdStart::covering(const Phrase& words, std::mt19937& generator) const {
  const uint64_t n = words.size();
  const uint64_t min_length = std::min(n, _config.covering_min_length);
  PhraseList chunks;
  uint64_t start = 0;
  do {
    uint64_t length =
        random::uniformInt<uint64_t>(generator, min_length, _config.covering_max_length);
    if (length > n - start || start + length + min_length > n) {
      length = n - start;
    }
    chunks.push_back(wordRange(words, start, length));
    start += length;
  } while (start + min_length <= n);
  return chunks;
}

PhraseList VariableLengthColdStart::slices(const Phrase& words, std::mt19937& generator) const {
  const uint64_t n = words.size();
  const uint64_t min_length = std::min(n, _config.slice_min_length);
  const uint64_t max_length =
      _config.slice_max_length && n >= *_config.slice_max_length ? *_config.slice_max_length : n;
  // Each slice copies at least min_length words, which the count's check
  // where it enters does not see.
  util::checkedArrayBytes({_config.num_slices}, sizeof(Phrase) + min_length * sizeof(std::string),
                          "num_slices");
  PhraseList samples;
  samples.reserve(_config.num_slices);
  for (uint32_t i = 0; i < _config.num_slices; i++) {
    const auto length = random::uniformInt<uint64_t>(generator, min_length, max_length);
    const auto start = random::uniformInt<uint64_t>(generator, 0, n - length);
    samples.push_back(wordRange(words, start, length));
  }
  return samples;
}

std::string VariableLengthColdStart::noisyText(const Phrase& words, std::mt19937& generator) const {
  return text::perturbCharacters(wordNoise(words, generator), _config.chars_replace_with_space,
                                 _config.chars_deleted, _config.chars_duplicated,
                                 _config.chars_replace_with_adjacents, generator);
}

// Words joined by single spaces; a dropped last word leaves the space written
// after the word before it. The trimming draw is made for every word that
// gets that far, whatever its probability, so the sequence of draws does not
// depend on it.
std::string VariableLengthColdStart::wordNoise(const Phrase& words, std::mt19937& generator) const {
  const float stopword_removal = _config.stopword_removal_probability;
  const float stopword_insertion = _config.stopword_insertion_probability;
  const float word_removal = _config.word_removal_probability;
  const float perturbation = _config.word_perturbation_probability;

  std::string text;
  for (size_t i = 0; i < words.size(); i++) {
    if (stopword_removal != 0 && happens(stopword_removal, generator) && isStopWord(words[i])) {
      continue;
    }
    if (word_removal != 0 && happens(word_removal, generator)) {
      continue;
    }
    std::string word = words[i];
    const float x = uniformFloat(generator);
    if (perturbation != 0 && perturbation > x) {
      if (x < perturbation / 2) {
        word.erase(0, 1);
      } else {
        word.erase(word.size() - 1);
      }
    }
    if (stopword_insertion != 0 && happens(stopword_insertion, generator)) {
      text += kStopWords[random::uniformInt<size_t>(generator, 0, kStopWords.size() - 1)];
      text += ' ';
    }
    text += word;
    if (i + 1 < words.size()) {
      text += ' ';
    }
  }
  return text;
}

}  // namespace kestrin::data
