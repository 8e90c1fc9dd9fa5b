/*
 * Builds the feature line of one token from its sub-words, its neighbours, optional hints and
 * character counts. processToken masks the digits in a copy of the raw token and hands that to
 * targetWords, while generateDyadicWindows reads the cleaned tokens and the hints read both lists.
 * The two lists must therefore run in parallel, with the index inside both. Its methods are const,
 * and the settings they read are fixed at construction.
 */
#include "ner/features/NerDyadicDataProcessor.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "ner/NerUtils.h"
#include "utils/Ascii.h"

namespace kestrin::data {

namespace {

// Window c is 2^c tokens wide, a 32-bit shift: the widest of 32 windows,
// 2^31, still fits, a 33rd would shift out of range.
constexpr uint32_t kMaxIntervals = 32;

// Called from the initialiser lists, so a bad count throws before an object exists; 32 itself
// passes.
uint32_t checkedIntervals(uint32_t intervals) {
  if (intervals > kMaxIntervals) {
    throw std::invalid_argument("Invalid parameter: dyadic_num_intervals must be at most 32.");
  }
  return intervals;
}

std::vector<std::shared_ptr<dataset::TextTokenizer>> tokenizersFromArchive(
    const ar::Archive& archive) {
  std::vector<std::shared_ptr<dataset::TextTokenizer>> tokenizers;
  // The list order is kept, because it sets the order of the sub-words in the line.
  for (const auto& node : archive.list()) {
    tokenizers.push_back(dataset::TextTokenizer::fromArchive(*node));
  }
  return tokenizers;
}

std::optional<FeatureEnhancementConfig> configFromArchive(const ar::Archive& archive) {
  // toArchive leaves this key out when there is no configuration, so its absence reads back as no
  // hints.
  if (!archive.contains("feature_enhancement_config")) {
    return std::nullopt;
  }
  return FeatureEnhancementConfig(*archive.get("feature_enhancement_config"));
}

}  // namespace

NerDyadicDataProcessor::NerDyadicDataProcessor(
    std::vector<std::shared_ptr<dataset::TextTokenizer>> target_word_tokenizers,
    uint32_t dyadic_num_intervals,
    std::optional<FeatureEnhancementConfig> feature_enhancement_config, bool for_inference)
    : _target_word_tokenizers(std::move(target_word_tokenizers)),
      _dyadic_num_intervals(checkedIntervals(dyadic_num_intervals)),
      _feature_enhancement_config(std::move(feature_enhancement_config)),
      _for_inference(for_inference) {}

// Members are initialised in declaration order, which is the order the keys
// are read in, so the first bad key is the one reported.
NerDyadicDataProcessor::NerDyadicDataProcessor(const ar::Archive& archive)
    : _target_word_tokenizers(tokenizersFromArchive(*archive.get("target_word_tokenizers"))),
      _dyadic_num_intervals(
          checkedIntervals(static_cast<uint32_t>(archive.getAs<uint64_t>("dyadic_num_intervals")))),
      _feature_enhancement_config(configFromArchive(archive)),
      _for_inference(archive.getOr<bool>("for_inference", true)),
      _target_prefix(archive.getAs<std::string>("target_prefix")),
      _dyadic_previous_prefix(archive.getAs<std::string>("dyadic_previous_prefix")),
      _dyadic_next_prefix(archive.getAs<std::string>("dyadic_next_prefix")) {}

ar::ArchivePtr NerDyadicDataProcessor::toArchive() const {
  auto tokenizers = ar::List::make();
  for (const auto& tokenizer : _target_word_tokenizers) {
    tokenizers->append(tokenizer->toArchive());
  }
  auto map = ar::Map::make();
  map->set("target_word_tokenizers", tokenizers);
  map->set("dyadic_num_intervals", ar::u64(_dyadic_num_intervals));
  if (_feature_enhancement_config) {
    map->set("feature_enhancement_config", _feature_enhancement_config->toArchive());
  }
  map->set("target_prefix", ar::str(_target_prefix));
  map->set("dyadic_previous_prefix", ar::str(_dyadic_previous_prefix));
  map->set("dyadic_next_prefix", ar::str(_dyadic_next_prefix));
  map->set("for_inference", ar::boolean(_for_inference));
  return map;
}

std::string NerDyadicDataProcessor::processToken(
    const std::vector<std::string>& tokens, uint32_t index,
    const std::vector<std::string>& cleaned_tokens) const {
  std::string masked = tokens[index];
  uint32_t letters = 0;
  uint32_t digits = 0;
  uint32_t punctuation = 0;
  // Masking makes "1999" and "2024" the same "####" for the tokenizers. The else-if chain counts a
  // masked byte as a digit only, not also as the punctuation '#'. Bytes of none of the three kinds
  // go uncounted.
  for (char& byte : masked) {
    if (ascii::isDigit(byte)) {
      byte = '#';
      digits++;
    } else if (ascii::isAlpha(byte)) {
      letters++;
    } else if (ascii::isPunct(byte)) {
      punctuation++;
    }
  }

  // glibc's rand() takes a lock, so the row loop's threads may share it.
  const bool with_target = _for_inference || std::rand() % 2 == 0;
  // In inference mode the condition above short-circuits, so no random number is drawn and the
  // sub-words are always asked for.
  std::string line = with_target ? targetWords(masked) : "";
  line += generateDyadicWindows(cleaned_tokens, index);
  if (_feature_enhancement_config) {
    line += ' ';
    line += _feature_enhancement_config->getEnhancedFeatures(tokens, index, cleaned_tokens);
  }
  // For "B-12" these three lines append " 1_ALPHA 2_DIGIT 1_PUNCT".
  line += ' ' + std::to_string(letters) + "_ALPHA";
  line += ' ' + std::to_string(digits) + "_DIGIT";
  line += ' ' + std::to_string(punctuation) + "_PUNCT";
  return line;
}

std::string NerDyadicDataProcessor::targetWords(const std::string& masked_token) const {
  const std::string stripped = ner::utils::stripPunctuation(masked_token);
  std::string words;
  for (const auto& tokenizer : _target_word_tokenizers) {
    for (const auto& sub_word : tokenizer->toStrings(stripped)) {
      words += _target_prefix + sub_word + ' ';
    }
  }
  return words;
}

// The windows are nested, so a near neighbour appears once in each window that reaches it. With
// six tokens, index 3 and c = 1, the width is 2: tokens 1 and 2 get "pp_1_" under the default
// prefixes, then tokens 5 and 4 get "np_1_".
std::string NerDyadicDataProcessor::generateDyadicWindows(const std::vector<std::string>& tokens,
                                                          uint32_t index) const {
  std::string words;
  // An empty list would make size() - 1 wrap to a huge index.
  const uint64_t last = tokens.empty() ? 0 : tokens.size() - 1;
  for (uint32_t c = 0; c < _dyadic_num_intervals; c++) {
    const uint64_t width = uint64_t{1} << c;
    const std::string window = std::to_string(c) + "_";
    // Starts at 0 when the window reaches past the beginning, where the subtraction would wrap.
    for (uint64_t i = index > width ? index - width : 0; i < index; i++) {
      words += _dyadic_previous_prefix + window + tokens[i] + ' ';
    }
    // Runs from the farthest token inwards and stops before the token itself; for the last token
    // it does not run at all. Changing the direction changes the order of the words in the line.
    for (uint64_t j = std::min(last, index + width); j > index; j--) {
      words += _dyadic_next_prefix + window + tokens[j] + ' ';
    }
  }
  return words;
}

}  // namespace kestrin::data
