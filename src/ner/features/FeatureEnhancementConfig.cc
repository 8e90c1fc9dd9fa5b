/*
 * Turns a token and its neighbours into hint words for an NER feature line. getEnhancedFeatures
 * tries the month and date expressions first, and a match ends the work with a single hint.
 * Otherwise it appends the number class, the case hints and the keyword hints, in that order. Only
 * the switches travel through the archive; the keyword sets and expressions are set up afresh by
 * the main constructor, to which the archive constructor delegates.
 */
#include "ner/features/FeatureEnhancementConfig.h"

#include <algorithm>

#include "archive/ArchiveTree.h"
#include "ner/NerUtils.h"
#include "text/StringManipulation.h"
#include "utils/Ascii.h"

namespace kestrin::data {

namespace {

// Constant-initialised, so that a configuration built during static
// initialisation elsewhere compiles the full patterns.
constexpr char kEmailRegex[] = R"((^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z,.]{2,}$))";

constexpr char kMonthRegex[] =
    "(^(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec|january|february|march|april|may|june|"
    "july|august|september|october|november|december))";

constexpr char kDateRegex[] =
    R"((\d{1,2}[-/.:|]\d{1,2}[-/.:|]\d{2,4})|(\d{4}[-/.:|]\d{2}[-/.:|]\d{2}))";

const std::string kWhiteSpace = " \t\n\r\v\f";

// How far before and after a token its keyword windows reach.
constexpr uint32_t kNearBefore = 2;
constexpr uint32_t kFarBefore = 6;
constexpr uint32_t kAfter = 2;

// The window of number-like tokens on either side of a token.
constexpr uint32_t kNumberRunWindow = 3;

// Paired by position with the members in switches(): a key and its member must sit at the same
// index in both, or a saved switch comes back as another one.
const char* const kSwitchKeys[] = {
    "enhance_names",         "enhance_location_features",  "enhance_organization_features",
    "enhance_case_features", "enhance_numerical_features", "find_emails",
    "find_phonenumbers"};

// An empty token, or one starting with a digit or punctuation, is not lower, so as a neighbour it
// counts as "UPPER".
bool startsLower(const std::string& token) { return !token.empty() && ascii::isLower(token[0]); }

}  // namespace

FeatureEnhancementConfig::FeatureEnhancementConfig(bool enhance_names,
                                                   bool enhance_location_features,
                                                   bool enhance_organization_features,
                                                   bool enhance_case_features,
                                                   bool enhance_numerical_features,
                                                   bool find_emails, bool find_phonenumbers)
    : _enhance_names(enhance_names),
      _enhance_location_features(enhance_location_features),
      _enhance_organization_features(enhance_organization_features),
      _enhance_case_features(enhance_case_features),
      _enhance_numerical_features(enhance_numerical_features),
      _find_emails(find_emails),
      _find_phonenumbers(find_phonenumbers),
      _location_words({"lives", "live", "lived", "located", "moved", "near", "adjacent"}),
      _organization_words({"works", "work", "employed", "announced", "inc", "corp", "corporation",
                           "incorporation"}),
      _named_words({"name", "called", "i'm", "am", "named"}),
      _phone_words({"call", "contact", "dial", "mobile", "phone", "cellphone", "cell"}),
      _identification_keywords(
          {"id", "identity", "identification", "license", "number", "code", "identifier", "ssn"}),
      _email_regex(kEmailRegex),
      _month_regex(kMonthRegex),
      _date_regex(kDateRegex) {}

// Read one after another, so that of two bad switches the first is reported.
FeatureEnhancementConfig::FeatureEnhancementConfig(const ar::Archive& archive)
    : FeatureEnhancementConfig(true, true, true, true, true, true, true) {
  // The delegated constructor has already filled the keyword sets and expressions; only the
  // switches are overwritten here.
  for (size_t i = 0; i < switches().size(); i++) {
    this->*switches()[i] = archive.getOr<bool>(kSwitchKeys[i], true);
  }
}

// Pointers to members let the reading and writing loops share one list, which keeps their order
// the same.
const std::array<bool FeatureEnhancementConfig::*, 7>& FeatureEnhancementConfig::switches() {
  static constexpr std::array<bool FeatureEnhancementConfig::*, 7> kSwitches = {
      &FeatureEnhancementConfig::_enhance_names,
      &FeatureEnhancementConfig::_enhance_location_features,
      &FeatureEnhancementConfig::_enhance_organization_features,
      &FeatureEnhancementConfig::_enhance_case_features,
      &FeatureEnhancementConfig::_enhance_numerical_features,
      &FeatureEnhancementConfig::_find_emails,
      &FeatureEnhancementConfig::_find_phonenumbers};
  return kSwitches;
}

ar::ArchivePtr FeatureEnhancementConfig::toArchive() const {
  auto map = ar::Map::make();
  for (size_t i = 0; i < switches().size(); i++) {
    map->set(kSwitchKeys[i], ar::boolean(this->*switches()[i]));
  }
  return map;
}

std::string FeatureEnhancementConfig::getEnhancedFeatures(
    const std::vector<std::string>& tokens, uint32_t index,
    const std::vector<std::string>& cleaned_tokens) const {
  const std::string& cleaned = cleaned_tokens[index];
  // No switch governs this test. The whole token must match, so "march" is a date but "marching"
  // is not.
  if (std::regex_match(cleaned, _month_regex) || std::regex_match(cleaned, _date_regex)) {
    return "A_VALID_DATE ";
  }
  // Taken from the raw token rather than the cleaned one, because the case hints look at its first
  // letter.
  const std::string word = ner::utils::stripPunctuation(tokens[index]);
  std::string features;
  if (_enhance_numerical_features) {
    // A number spread over neighbouring tokens is classed as one text. If nothing is left after
    // trimming, the token's own word is classed instead.
    const std::string run = text::stripCharacters(
        ner::utils::numberRun(cleaned_tokens, index, kNumberRunWindow), kWhiteSpace);
    // An empty class still gets its space, so the hints of an ordinary word can begin with a
    // blank.
    features += numberClass(run.empty() ? word : run);
    features += ' ';
  }
  if (_enhance_case_features) {
    features += caseFeatures(tokens, index, word);
  }
  return features + keywordFeatures(cleaned_tokens, index);
}

std::string FeatureEnhancementConfig::caseFeatures(const std::vector<std::string>& tokens,
                                                   uint32_t index, const std::string& word) const {
  std::string features;
  // The first token has no previous neighbour, and its own capital is not reported either.
  // Elsewhere only the first letter counts, so "Paris" yields IS_CAPS_LOCK just as "NASA" does.
  if (index != 0) {
    if (!word.empty() && ascii::isUpper(word[0])) {
      features += "IS_CAPS_LOCK ";
    }
    features += startsLower(tokens[index - 1]) ? "PREVIOUS_LOWER " : "PREVIOUS_UPPER ";
  }
  if (index + 1 < tokens.size()) {
    features += startsLower(tokens[index + 1]) ? "NEXT_LOWER " : "NEXT_UPPER ";
  }
  return features;
}

std::string FeatureEnhancementConfig::keywordFeatures(
    const std::vector<std::string>& cleaned_tokens, uint32_t index) const {
  // The comparisons keep the unsigned subtraction from wrapping near the start of the sentence.
  // For index 7 of ten tokens, near_start is 5, far_start is 1 and end is 10, one past the last
  // token; the token itself lies within its window.
  const size_t near_start = index >= kNearBefore ? index - kNearBefore : 0;
  const size_t far_start = index >= kFarBefore ? index - kFarBefore : 0;
  const size_t end = std::min<size_t>(cleaned_tokens.size(), size_t{index} + kAfter + 1);
  const auto near = [&](const std::unordered_set<std::string>& keywords, size_t start) {
    return ner::utils::containsKeyword(cleaned_tokens, start, end, keywords);
  };
  std::string features;
  // Identification and phone words use the far window, the other sets the near one. This hint has
  // no switch of its own.
  if (near(_identification_keywords, far_start)) {
    features += "CONTAINS_IDENTIFICATION_KEYWORDS ";
  }
  if (_enhance_names && near(_named_words, near_start)) {
    features += "CONTAINS_NAMED_WORDS ";
  }
  if (_enhance_location_features && near(_location_words, near_start)) {
    features += "CONTAINS_LOCATION_WORDS ";
  }
  if (_enhance_organization_features && near(_organization_words, near_start)) {
    features += "CONTAINS_ORGANIZATION_WORDS ";
  }
  if (_find_phonenumbers && near(_phone_words, far_start)) {
    features += "CONTAINS_PHONE_WORDS_LONG ";
  }
  return features;
}

// The order of the tests decides the class, since many texts would pass several of them. A text
// without digits has no class.
std::string FeatureEnhancementConfig::numberClass(const std::string& text) {
  static const std::unordered_set<char> kExtension = {'e', 'x', 't'};
  const size_t length = text.size();
  const size_t digits = ner::utils::digitsOnly(text).size();
  if (digits == 0) {
    return "";
  }
  // The letters of "ext" are exempt, so that a number with an extension can go on to the digit
  // counts. "AB1234" has six characters and other letters, so it is IS_UIN.
  if (ner::utils::hasLetterOutside(text, kExtension) && length >= 6) {
    return "IS_UIN";
  }
  // Length 11 leaves room for two separators: "123-45-6789" has nine digits in eleven characters.
  if (digits == 9 && (length == 9 || length == 11)) {
    return "SSN";
  }
  if (digits >= 10 && digits <= 16) {
    return "MAYBE_PHONE";
  }
  // At least one digit was found, so the text is not empty and front() and back() are valid.
  // Standing before the short-number test, this makes "(555)" a MAYBE_PHONE.
  if (text.front() == '(' || text.front() == '+' || text.back() == ')') {
    return "MAYBE_PHONE";
  }
  if (digits <= 4) {
    return "";
  }
  if (digits <= 6) {
    return "MAYBE_ZIP_CODE";
  }
  // Lengths 9 and 11 have already returned as SSN, so "12345-6789", with length 10, gets here.
  if (digits == 9) {
    return length == 10 ? "MAYBE_ZIP_CODE" : "";
  }
  // Seven, eight or more than sixteen digits remain: "1234567" gets the class, while "123-4567"
  // gets none because of its dash.
  return digits == length ? "IS_NUMBER_OR_UIN" : "";
}

}  // namespace kestrin::data
