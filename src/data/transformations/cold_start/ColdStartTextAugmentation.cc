/*
 * Makes training texts from the strong and weak text of one document. The constructor rejects
 * inconsistent options, so the later steps rely on their ranges. For a row, the strong text
 * becomes one capped word list and the weak text a list of phrases and chunks, optionally sampled;
 * both are merged and each merged word list is rendered as a text. A document given as a map takes
 * the same path once its columns are joined. The random steps of a row share one generator, so
 * their order decides the result.
 */
#include "data/transformations/cold_start/ColdStartTextAugmentation.h"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "text/StringManipulation.h"
#include "utils/Ascii.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

namespace {

using cold_start::Phrase;
using cold_start::PhraseList;

constexpr uint32_t kMaxWeakSampleReps = 1000;

// Calls visit on each piece of the text: the first runs up to the first
// punctuation byte, every later one from a punctuation byte up to the next.
template <class Visit>
void forEachPieceAtPunctuation(std::string_view text, Visit visit) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (ascii::isPunct(text[i])) {
      // The punctuation byte itself opens the next piece: "ab, cd" gives "ab" and ", cd". Text
      // that starts with punctuation gives an empty first piece.
      visit(text.substr(start, i - start));
      start = i;
    }
  }
  visit(text.substr(start));
}

std::string render(const Phrase& words) {
  std::string text;
  for (const auto& word : words) {
    text += word;
    text += ' ';
  }
  return text;
}

// The suffix follows the last column too: "Hello" and "world" with ". " give "Hello. world. ". For
// weak columns it puts punctuation at each column's end, where weakPhrases may cut.
std::string joinWithSuffix(const MapInput& document, const std::vector<std::string>& names,
                           const std::string& suffix, const char* missing_message) {
  std::string text;
  for (const auto& name : names) {
    auto found = document.find(name);
    if (found == document.end()) {
      throw std::invalid_argument(missing_message);
    }
    text += found->second + suffix;
  }
  return text;
}

}  // namespace

ColdStartTextAugmentation::ColdStartTextAugmentation(std::vector<std::string> strong_column_names,
                                                     std::vector<std::string> weak_column_names,
                                                     std::string output_column_name,
                                                     const ColdStartConfig& config, uint32_t seed)
    : TextAugmentationBase(std::move(strong_column_names), std::move(weak_column_names),
                           std::move(output_column_name), seed),
      _config(config) {
  // Runs after _config is initialized, since it reads the member and not the argument; a throw
  // here leaves no object behind.
  validate();
}

void ColdStartTextAugmentation::validate() const {
  const std::pair<const char*, std::optional<uint32_t>> lengths[] = {
      {"weak_min_len", _config.weak_min_len},
      {"weak_max_len", _config.weak_max_len},
      {"weak_chunk_len", _config.weak_chunk_len},
      {"weak_sample_num_words", _config.weak_sample_num_words},
      {"strong_max_len", _config.strong_max_len},
      {"strong_sample_num_words", _config.strong_sample_num_words},
      {"strong_to_weak_ratio", _config.strong_to_weak_ratio},
  };
  for (const auto& [name, length] : lengths) {
    // An unset optional does not equal 0, so only a length that was explicitly set to zero is
    // refused.
    if (length == 0u) {
      throw std::invalid_argument(std::string("Invalid length parameter: ") + name +
                                  " must be greater than 0.");
    }
  }
  util::validateGreaterThanZero(_config.weak_sample_reps, "weak_sample_reps");
  if (_config.weak_sample_reps > kMaxWeakSampleReps) {
    throw std::invalid_argument("Invalid parameter: weak_sample_reps should be smaller than 1000");
  }
  // Equal values pass. With both at 3, a phrase completes on its third word, so it holds at most 2
  // words when a piece ends and punctuation never cuts it.
  if (_config.weak_min_len && _config.weak_max_len &&
      *_config.weak_min_len > *_config.weak_max_len) {
    throw std::invalid_argument(
        "Invalid length parameter: weak_min_len must not be greater than weak_max_len.");
  }
  // The strong phrase has at most strong_max_len words, so a sample of that many words could never
  // be a smaller part of it.
  if (_config.strong_max_len && _config.strong_sample_num_words &&
      *_config.strong_sample_num_words >= *_config.strong_max_len) {
    throw std::invalid_argument(
        "Invalid parameter: strong_sample_num_words must be less than strong_max_len.");
  }
}

std::vector<std::string> ColdStartTextAugmentation::augmentSingleRow(const std::string& strong_text,
                                                                     const std::string& weak_text,
                                                                     uint32_t row_id) const {
  auto generator = rowGenerator(row_id);
  const Phrase strong = strongPhrase(strong_text);
  // The generator is passed by reference, and the weak phrases are built before merge starts, so
  // their sampling draws come first. Swapping the two would change the texts for a given seed.
  const PhraseList merged =
      cold_start::merge(weakPhrases(weak_text, generator), strong, _config.strong_sample_num_words,
                        _config.strong_to_weak_ratio, generator);
  std::vector<std::string> texts;
  texts.reserve(merged.size());
  for (const auto& sample : merged) {
    texts.push_back(render(sample));
  }
  return texts;
}

std::vector<std::string> ColdStartTextAugmentation::augmentMapInput(
    const MapInput& document) const {
  const std::string strong_text = joinWithSuffix(
      document, strongColumnNames(), " ", "Strong column not found in the provided document.");
  const std::string weak_text = joinWithSuffix(document, weakColumnNames(), ". ",
                                               "Weak column not found in the provided document.");
  // rowGenerator adds the seed to the row id, so a seed of 7 starts this document's generator at
  // 14.
  return augmentSingleRow(strong_text, weak_text, seed());
}

Phrase ColdStartTextAugmentation::strongPhrase(const std::string& text) const {
  Phrase words = cold_start::wordsOf(text, /* replace_punctuation= */ true);
  // Keeps the first words. Resizing only when the phrase is longer matters, as resize would
  // otherwise pad a short phrase with empty words.
  if (_config.strong_max_len && *_config.strong_max_len < words.size()) {
    words.resize(*_config.strong_max_len);
  }
  return words;
}

// Two phrases grow side by side: the current phrase, cut at punctuation
// (once long enough) and at weak_max_len, and the current chunk, cut only at
// weak_chunk_len. Phrases are listed in the order they complete.
PhraseList ColdStartTextAugmentation::weakPhrases(const std::string& text,
                                                  std::mt19937& generator) const {
  PhraseList phrases;
  Phrase phrase;
  Phrase chunk;
  auto complete = [&phrases](Phrase& words) {
    phrases.push_back(std::move(words));
    // A moved-from vector has no specified content; clearing it makes it empty for the next words.
    words.clear();
  };

  forEachPieceAtPunctuation(text, [&](std::string_view piece) {
    auto words = text::splitOnWhiteSpace(text::replacePunctuation(std::string(piece), ' '));
    // Without this return, a run such as "..." would list an empty phrase for each piece when
    // weak_min_len is unset.
    if (words.empty()) {
      return;
    }
    for (auto& word : words) {
      // The phrase copies the word before the chunk takes it by move; in the other order the
      // phrase would receive a moved-from string.
      phrase.push_back(word);
      if (_config.weak_max_len && phrase.size() >= *_config.weak_max_len) {
        complete(phrase);
      }
      if (_config.weak_chunk_len) {
        chunk.push_back(std::move(word));
        if (chunk.size() >= *_config.weak_chunk_len) {
          complete(chunk);
        }
      }
    }
    // A phrase that is still too short carries on into the next piece: with weak_min_len 3, "a b,
    // c d" has 2 words at the comma and completes as "a b c d".
    if (!_config.weak_min_len || phrase.size() >= *_config.weak_min_len) {
      complete(phrase);
    }
  });
  // Leftover words are kept, so the last phrase may be shorter than weak_min_len and the last
  // chunk shorter than weak_chunk_len: chunks of 2 over "a b c" are "a b" and "c".
  if (!phrase.empty()) {
    complete(phrase);
  }
  if (!chunk.empty()) {
    complete(chunk);
  }

  // Sampling draws from phrases and chunks alike, and its result replaces the whole list.
  if (_config.weak_sample_num_words) {
    return cold_start::samplePhrases(phrases, *_config.weak_sample_num_words,
                                     _config.weak_sample_reps, generator);
  }
  return phrases;
}

}  // namespace kestrin::data
