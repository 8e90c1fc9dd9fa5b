#include "data/transformations/cold_start/VariableLengthColdStart.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "data/columns/RowLoop.h"
#include "data/columns/StringBytes.h"
#include "data/state/State.h"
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

constexpr size_t kLongestStopWord =
    std::max_element(kStopWords.begin(), kStopWords.end(),
                     [](auto a, auto b) { return a.size() < b.size(); }) -> size();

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

// Bytes summed without wrapping.
struct Tally {
  uint64_t bytes = 0;

  Tally& operator+=(uint64_t more) {
    bytes = util::saturatingAdd(bytes, more);
    return *this;
  }
};

uint64_t times(uint64_t count, uint64_t each) { return util::saturatingMultiply(count, each); }

uint64_t plus(uint64_t a, uint64_t b) { return util::saturatingAdd(a, b); }

// A word list made by the tokenizer from a text: the copy of the text it
// splits, and a list grown one word at a time (up to three times its words
// while it moves to a larger block).
uint64_t tokenizedBytes(uint64_t text_length, const cold_start::PhraseSizes& words) {
  return string_bytes::copied(text_length) + 3 * words.words * sizeof(std::string) + words.heap;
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
  PhraseList weak_samples;
  {
    const Phrase weak = cold_start::wordsOf(weak_text, _config.prefilter_punctuation);
    const RowBytes bytes = rowBytes(_config, strong, weak, strong_text.size(), weak_text.size());
    checkFits(bytes.working, bytes.working_with_ratio_samples);
    weak_samples = weakSamples(weak, generator);
  }
  const PhraseList merged =
      cold_start::merge(std::move(weak_samples), strong, _config.strong_sample_num_words,
                        _config.strong_to_weak_ratio, generator);

  std::vector<std::string> texts;
  texts.reserve(merged.size() + 1);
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

PhraseList VariableLengthColdStart::weakSamples(const Phrase& words,
                                                std::mt19937& generator) const {
  if (words.empty()) {
    return {};
  }
  PhraseList samples = covering(words, generator);
  if (_config.max_covering_samples && samples.size() > *_config.max_covering_samples) {
    random::shuffle(samples.begin(), samples.end(), generator);
    samples.resize(*_config.max_covering_samples);
  }
  PhraseList random_slices = slices(words, generator);
  samples.reserve(samples.size() + random_slices.size());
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
  const uint64_t max_length = longestSlice(_config, n);
  PhraseList samples;
  samples.reserve(_config.num_slices);
  for (uint32_t i = 0; i < _config.num_slices; i++) {
    const auto length = random::uniformInt<uint64_t>(generator, min_length, max_length);
    const auto start = random::uniformInt<uint64_t>(generator, 0, n - length);
    samples.push_back(wordRange(words, start, length));
  }
  return samples;
}

uint64_t VariableLengthColdStart::longestSlice(const VariableLengthConfig& config, uint64_t words) {
  return config.slice_max_length && words >= *config.slice_max_length ? *config.slice_max_length
                                                                      : words;
}

VariableLengthColdStart::AugmentedBytes VariableLengthColdStart::augmentedBytes(
    ColumnMap columns) const {
  State state;
  return joinedBytes(joinTexts(std::move(columns), state));
}

void VariableLengthColdStart::checkMemory(const ColumnMap& joined) const {
  const AugmentedBytes bytes = joinedBytes(joined);
  checkFits(bytes.bytes, bytes.with_ratio_samples);
}

// The rows' texts are all held until apply gathers them; what a row takes
// besides while it is augmented is held by as many rows at once as there
// are threads.
VariableLengthColdStart::AugmentedBytes VariableLengthColdStart::joinedBytes(
    const ColumnMap& joined) const {
  const auto strong = joined.getValueColumn<std::string>(strongTextColumn());
  const auto weak = joined.getValueColumn<std::string>(weakTextColumn());
  std::vector<RowBytes> rows(joined.numRows());
  forEachRow(rows.size(), [&](size_t row) {
    const auto& strong_text = strong->value(row);
    const auto& weak_text = weak->value(row);
    rows[row] = rowBytes(_config, cold_start::wordsOf(strong_text, _config.prefilter_punctuation),
                         cold_start::wordsOf(weak_text, _config.prefilter_punctuation),
                         strong_text.size(), weak_text.size());
  });
  const size_t threads = rows.size() > 1 ? std::min<size_t>(rows.size(), omp_get_max_threads()) : 1;
  auto total = [&](auto texts, auto held, auto working) {
    Tally bytes;
    std::vector<uint64_t> extra(rows.size());
    for (size_t row = 0; row < rows.size(); row++) {
      bytes += rows[row].*held;
      extra[row] = rows[row].*working - rows[row].*held;
    }
    std::nth_element(extra.begin(), extra.begin() + (threads - 1), extra.end(), std::greater<>());
    for (size_t i = 0; i < threads && i < extra.size(); i++) {
      bytes += extra[i];
    }
    bytes += collectedBytes(joined, [&](size_t row) { return rows[row].*texts; });
    return bytes.bytes;
  };
  return {total(&RowBytes::texts, &RowBytes::held, &RowBytes::working),
          total(&RowBytes::texts_with_ratio_samples, &RowBytes::held_with_ratio_samples,
                &RowBytes::working_with_ratio_samples)};
}

void VariableLengthColdStart::checkFits(uint64_t bytes, uint64_t bytes_with_ratio_samples) const {
  util::checkedArrayBytes({bytes}, 1, "num_slices");
  if (_config.strong_to_weak_ratio) {
    util::checkedArrayBytes({bytes_with_ratio_samples}, 1, "strong_to_weak_ratio");
  }
}

VariableLengthColdStart::RowBytes VariableLengthColdStart::rowBytes(
    const VariableLengthConfig& config, const Phrase& strong, const Phrase& weak,
    uint64_t strong_text_length, uint64_t weak_text_length) {
  using cold_start::PhraseSizes;
  const uint64_t k = config.strong_sample_num_words;
  const PhraseSizes strong_sizes = PhraseSizes::of(strong);
  const PhraseSizes weak_sizes = PhraseSizes::of(weak);
  PhraseSizes document = strong_sizes;
  document.words += weak_sizes.words;
  document.chars += weak_sizes.chars;
  document.heap += weak_sizes.heap;

  // Weak samples: the covering partitions the words into chunks of at least
  // min(n, covering_min_length) words; each slice is a run of at most the
  // longest slice's words.
  const uint64_t n = weak.size();
  uint64_t chunks = 0;
  uint64_t slices = 0;
  PhraseSizes slice_sizes;
  if (n > 0) {
    chunks = n / std::min(n, config.covering_min_length);
    if (config.max_covering_samples) {
      chunks = std::min<uint64_t>(chunks, *config.max_covering_samples);
    }
    slices = config.num_slices;
    slice_sizes = PhraseSizes::widestRun(weak, longestSlice(config, n));
  }
  // Only the products with slices and strong samples can pass 64 bits:
  // they and the sums they enter saturate.
  const uint64_t weak_samples = chunks + slices;
  const uint64_t weak_sample_words = plus(n, times(slices, slice_sizes.words));

  // The strong words are held throughout; each text is tokenized from a
  // copy, into a list grown a word at a time.
  const uint64_t strong_words = tokenizedBytes(0, strong_sizes);
  const uint64_t tokenizing = strong_words + tokenizedBytes(strong_text_length, strong_sizes) +
                              tokenizedBytes(weak_text_length, weak_sizes);
  // The weak samples: the covering's chunks, in a list grown a chunk at a
  // time, and the slices in a list of their own, then moved into one list.
  Tally samples{weak_sizes.copyBytes()};
  samples += times(slices, slice_sizes.copyBytes());
  samples += times(weak_samples, sizeof(Phrase));
  Tally sampling{strong_words};
  sampling += tokenizedBytes(0, weak_sizes);
  sampling += samples.bytes;
  sampling += times(3 * chunks + slices, sizeof(Phrase));

  // A text is its words joined by spaces, with room for a stop word before
  // each and for the characters the typos double. Reserved for its words and
  // spaces, it is allocated once unless stop words are inserted; the typos
  // rebuild it into a text reserved anew, beside the one before and a set of
  // the positions they change.
  const bool inserts = config.stopword_insertion_probability != 0;
  const bool typos = config.chars_replace_with_space != 0 || config.chars_deleted != 0 ||
                     config.chars_duplicated != 0 || config.chars_replace_with_adjacents != 0;
  const bool grows = inserts && !typos;
  auto textChars = [&](const PhraseSizes& sizes) {
    uint64_t chars = sizes.chars + sizes.words;
    if (inserts) {
      chars += sizes.words * (kLongestStopWord + 1);
    }
    return config.chars_duplicated != 0 ? 2 * chars : chars;
  };
  auto textBytes = [&](uint64_t chars) {
    return grows ? string_bytes::appended(chars) : string_bytes::assigned(chars);
  };
  // Texts counted together: each at most linear in its characters.
  auto textsBytes = [&](uint64_t texts, uint64_t chars) {
    return plus(times(chars, grows ? 2 : 1), times(texts, 2 * string_bytes::inlineChars() + 1));
  };

  // The whole document: the joined text, grown by appending, and its words.
  const uint64_t document_chars = textChars(document);
  Tally whole;
  if (config.add_whole_doc) {
    const uint64_t joined = strong_text_length + 1 + weak_text_length;
    whole += string_bytes::assigned(strong_text_length + 1);
    whole += string_bytes::appended(joined);
    whole += tokenizedBytes(joined, document);
  }
  // Making a text copies one word at a time.
  const uint64_t word_copy =
      std::max(PhraseSizes::largest(strong, 1).heap, PhraseSizes::largest(weak, 1).heap);

  // The samples of k strong words, or the strong phrase whole.
  const PhraseSizes strong_part =
      k < strong.size() ? PhraseSizes::largest(strong, k) : strong_sizes;
  auto count = [&](bool ratio_samples) {
    // The pairing merge puts strong words before every weak sample, moving
    // the weak words; the ratio merge keeps the weak samples as they are and
    // adds ratio x |weak| samples of k strong words (the strong phrase once,
    // when it has at most k words) and the strong phrase whole.
    const bool pairing = !config.strong_to_weak_ratio || weak_samples == 0;
    const PhraseSizes before_weak = pairing ? strong_part : PhraseSizes{};
    uint64_t strong_samples = 0;
    Tally merging{strong_words};
    merging += samples.bytes;
    Tally merged_held;
    if (pairing) {
      merging += cold_start::pairingMergeBytes(weak_samples, weak_sample_words, strong, k);
      merged_held += times(weak_samples, sizeof(Phrase) + strong_part.copyBytes());
      merged_held += times(weak_sample_words, sizeof(std::string));
      merged_held += weak_sizes.heap;
      merged_held += times(slices, slice_sizes.heap);
    } else {
      const uint32_t ratio = ratio_samples ? *config.strong_to_weak_ratio : 0;
      strong_samples = strong.size() <= k ? 1 : times(ratio, weak_samples);
      merging += cold_start::ratioMergeBytes(weak_samples, strong, k, ratio);
      merged_held += samples.bytes;
      merged_held += cold_start::ratioMergeBytes(weak_samples, strong, k, ratio);
    }
    const uint64_t merged =
        weak_samples == 0 ? 1 : plus(weak_samples, pairing ? 0 : plus(strong_samples, 1));
    if (weak_samples == 0) {
      merged_held += sizeof(Phrase) + strong_sizes.copyBytes();
    }

    Tally texts;
    texts += times(plus(merged, 1), sizeof(std::string));
    texts += textsBytes(chunks, plus(times(chunks, textChars(before_weak)), textChars(weak_sizes)));
    const uint64_t slice_text_chars = plus(textChars(before_weak), textChars(slice_sizes));
    texts += times(slices, textBytes(slice_text_chars));
    texts += times(strong_samples, textBytes(textChars(strong_part)));
    if (weak_samples == 0 || !pairing) {
      texts += textBytes(textChars(strong_sizes));
    }
    if (config.add_whole_doc) {
      texts += textBytes(document_chars);
    }

    Tally writing{strong_words};
    writing += merged_held.bytes;
    writing += texts.bytes;
    writing += whole.bytes;
    writing += word_copy;
    if (typos) {
      const uint64_t longest =
          std::max({document_chars, slice_text_chars, textChars(strong_sizes)});
      writing += textBytes(longest);
      writing += times(longest, 6 * sizeof(void*));
    }
    const uint64_t working = std::max({tokenizing, sampling.bytes, merging.bytes, writing.bytes});
    return std::tuple{plus(merged, config.add_whole_doc ? 1 : 0), texts.bytes, working};
  };

  RowBytes bytes;
  std::tie(bytes.texts, bytes.held, bytes.working) = count(false);
  std::tie(bytes.texts_with_ratio_samples, bytes.held_with_ratio_samples,
           bytes.working_with_ratio_samples) = count(true);
  return bytes;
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

  // Room for the words and their spaces, so that a text is allocated once
  // unless stop words are inserted.
  size_t length = words.size();
  for (const auto& word : words) {
    length += word.size();
  }
  std::string text;
  text.reserve(length);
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
