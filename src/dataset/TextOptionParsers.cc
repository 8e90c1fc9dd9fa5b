/*
 * Turns the option strings of a text column into tokenizers and encoders. Options that carry a
 * number are matched by a regular expression and their digits read by numberAfter; the others are
 * compared as whole words. An option that fits no form ends in std::invalid_argument with the
 * choices in its message.
 */
#include "dataset/TextOptionParsers.h"

#include <charconv>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <unordered_map>

#include "dataset/encoders/NGramEncoder.h"
#include "dataset/encoders/PairGramEncoder.h"
#include "dataset/tokenizers/CharKGramTokenizer.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "dataset/tokenizers/WordPunctTokenizer.h"

namespace kestrin::automl {

namespace {

// The number after `prefix` when the whole option matches `pattern` and the
// number fits 32 bits; a larger one would wrap to another size.
std::optional<uint32_t> numberAfter(const std::string& option, const std::regex& pattern,
                                    size_t prefix) {
  if (!std::regex_match(option, pattern)) {
    return std::nullopt;
  }
  uint32_t value = 0;
  const char* end = option.data() + option.size();
  auto [stop, error] = std::from_chars(option.data() + prefix, end, value);
  // 4294967295 still passes; 4294967296 is reported as out of range and gives no value.
  if (error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

std::string invalidEncoding(const std::string& option) {
  return "Created text column with invalid contextual_encoding '" + option +
         "', please choose one of 'none', 'local', 'ngram-N', or 'global'.";
}

}  // namespace

std::shared_ptr<dataset::TextTokenizer> getTextTokenizerFromString(const std::string& option) {
  // Compiled once, on the first call. "char-0" and "char-05" do not match and fall through to the
  // error at the end. The 5 passed below is the length of "char-".
  static const std::regex char_k("char-[1-9]\\d*");
  if (auto k = numberAfter(option, char_k, 5)) {
    return dataset::CharKGramTokenizer::make(*k);
  }
  if (option == "words-punct") {
    return dataset::WordPunctTokenizer::make();
  }
  if (option == "words") {
    return dataset::NaiveSplitTokenizer::make(' ');
  }
  throw std::invalid_argument(
      "Created text column with invalid tokenizer '" + option +
      "', please choose one of 'words', 'words-punct', or 'char-k' (k is a number, e.g. "
      "'char-5').");
}

std::shared_ptr<dataset::TextEncoder> getTextEncoderFromString(const std::string& option) {
  static const std::regex ngram("ngram-(0|[1-9]\\d*)");
  // The pattern admits 0 so that "ngram-0" gets a message of its own, whereas "ngram-01" does not
  // match and fails in the lookup below.
  if (std::regex_match(option, ngram)) {
    auto n = numberAfter(option, ngram, 6);
    if (!n) {
      throw std::invalid_argument(invalidEncoding(option));
    }
    if (*n == 0) {
      throw std::invalid_argument("Specified 'ngram-N' option with N = 0. Please use N > 0.");
    }
    return dataset::NGramEncoder::make(*n);
  }
  using Factory = std::function<std::shared_ptr<dataset::TextEncoder>()>;
  // Holds factories, not encoders, so only the encoder asked for is built.
  const std::unordered_map<std::string, Factory> encoders = {
      {"none", [] { return dataset::NGramEncoder::make(1); }},
      {"local", [] { return dataset::NGramEncoder::make(2); }},
      {"global", [] { return dataset::PairGramEncoder::make(); }},
  };
  auto found = encoders.find(option);
  if (found == encoders.end()) {
    throw std::invalid_argument(invalidEncoding(option));
  }
  return found->second();
}

}  // namespace kestrin::automl
