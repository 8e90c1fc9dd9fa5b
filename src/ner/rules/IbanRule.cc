/*
 * Finds IBANs in two steps: one broad expression picks candidates of any country, then
 * validateIban narrows each to its country's layout and checks it modulo 97. Both steps derive
 * from the ibanFormats table, which gives the broad expression its length range and each country
 * its own expression. The table and the compiled expressions are built during static
 * initialization, so code that runs before that must not use them.
 */
#include "ner/rules/IbanRule.h"

#include <algorithm>
#include <stdexcept>

#include "utils/Ascii.h"

namespace kestrin::data::ner {

BbanComponent letters(uint64_t count) { return {count, BbanCharKind::Letters}; }
BbanComponent digits(uint64_t count) { return {count, BbanCharKind::Digits}; }
BbanComponent alphaNumeric(uint64_t count) { return {count, BbanCharKind::AlphaNumeric}; }

namespace {

// The table's stretches: n digits, a letters, c letters or digits.
const auto n = digits;
const auto a = letters;
const auto c = alphaNumeric;

std::unordered_map<std::string, std::regex> compileCountryRegexes() {
  std::unordered_map<std::string, std::regex> regexes;
  for (const auto& format : ibanFormats) {
    regexes.emplace(format.country_code, ibanCountryRegex(format.country_code, format.bban));
  }
  return regexes;
}

uint64_t bbanLength(const IbanFormat& format) {
  uint64_t length = 0;
  for (const auto& component : format.bban) {
    length += component.count;
  }
  return length;
}

// The text returned is left open after "{" for the caller to add the count and "}": 8 digits
// become ([0-9]( )?){8}. A value outside the enumeration gives null, and the caller then skips the
// stretch.
const char* componentExpression(BbanCharKind kind) {
  switch (kind) {
    case BbanCharKind::Letters:
      return "([a-zA-Z]( )?){";
    case BbanCharKind::Digits:
      return "([0-9]( )?){";
    case BbanCharKind::AlphaNumeric:
      return "([a-zA-Z0-9]( )?){";
  }
  return nullptr;
}

// ISO 7064 MOD 97-10 of the rearranged IBAN, letters counting as 10 to 35
// and every other non-digit skipped.
uint64_t mod97(const std::string& text) {
  uint64_t value = 0;
  uint64_t remainder = 0;
  for (char byte : text) {
    if (ascii::isDigit(byte)) {
      value = value * 10 + static_cast<uint64_t>(byte - '0');
    } else if (ascii::isAlpha(byte)) {
      // A letter stands for two decimal digits, hence the factor 100: a value of 5 followed by "g"
      // (16) becomes 516.
      value = value * 100 + static_cast<uint64_t>(ascii::toLower(byte) - 'a') + 10;
    }
    remainder = value % 97;
    // Keeping only the remainder does not change the result, since later steps depend on the value
    // modulo 97 alone. The value is below 1000000 before each step, so it reaches at most 99999935
    // and cannot overflow.
    if (value >= 1000000) {
      value = remainder;
    }
  }
  return remainder;
}

}  // namespace

// A code here that is not two capital letters makes ibanCountryRegex throw while the program
// loads, which ends it.
const std::vector<IbanFormat> ibanFormats = {
    {"AL", {n(8), c(16)}},
    {"AD", {n(8), c(12)}},
    {"AT", {n(16)}},
    {"AZ", {a(4), c(20)}},
    {"BH", {a(4), c(14)}},
    {"BY", {c(4), n(4), c(16)}},
    {"BE", {n(12)}},
    {"BA", {n(16)}},
    {"BR", {n(23), a(1), c(1)}},
    {"BG", {a(4), n(6), c(8)}},
    {"CR", {n(18)}},
    {"HR", {n(17)}},
    {"CY", {n(8), c(16)}},
    {"CZ", {n(20)}},
    {"DK", {n(14)}},
    {"DO", {c(4), n(20)}},
    {"TL", {n(19)}},
    {"EG", {n(25)}},
    {"SV", {a(4), n(20)}},
    {"EE", {n(16)}},
    {"FK", {a(2), n(12)}},
    {"FO", {n(14)}},
    {"FI", {n(14)}},
    {"FR", {n(10), c(11), n(2)}},
    {"GE", {a(2), n(16)}},
    {"DE", {n(18)}},
    {"GI", {a(4), c(15)}},
    {"GR", {n(7), c(16)}},
    {"GL", {n(14)}},
    {"GT", {c(4), c(20)}},
    {"HU", {n(24)}},
    {"IS", {n(22)}},
    {"IQ", {a(4), n(15)}},
    {"IE", {a(4), n(6), n(8)}},
    {"IL", {n(19)}},
    {"IT", {a(1), n(10), c(12)}},
    {"JO", {a(4), n(4), c(18)}},
    {"KZ", {n(3), c(13)}},
    {"XK", {n(4), n(10), n(2)}},
    {"KW", {a(4), c(22)}},
    {"LV", {a(4), c(13)}},
    {"LB", {n(4), c(20)}},
    {"LY", {n(21)}},
    {"LI", {n(5), c(12)}},
    {"LT", {n(16)}},
    {"LU", {n(3), c(13)}},
    {"MT", {a(4), n(5), c(18)}},
    {"MR", {n(23)}},
    {"MU", {a(4), n(19), a(3)}},
    {"MC", {n(10), c(11), n(2)}},
    {"MD", {c(2), c(18)}},
    {"MN", {n(4), n(12)}},
    {"ME", {n(18)}},
    {"NL", {a(4), n(10)}},
    {"MK", {n(3), c(10), n(2)}},
    {"NO", {n(11)}},
    {"OM", {n(3), c(14)}},
    {"PK", {a(4), c(16)}},
    {"PS", {a(4), c(21)}},
    {"PL", {n(24)}},
    {"PT", {n(21)}},
    {"QA", {a(4), c(21)}},
    {"RO", {a(4), c(16)}},
    {"RU", {n(14), c(15)}},
    {"LC", {a(4), c(24)}},
    {"SM", {a(1), n(10), c(12)}},
    {"ST", {n(21)}},
    {"SA", {n(2), c(18)}},
    {"RS", {n(18)}},
    {"SC", {a(4), n(20), a(3)}},
    {"SK", {n(20)}},
    {"SI", {n(15)}},
    {"SO", {n(4), n(3), n(12)}},
    {"ES", {n(20)}},
    {"SD", {n(14)}},
    {"SE", {n(20)}},
    {"CH", {n(5), c(12)}},
    {"TN", {n(20)}},
    {"TR", {n(5), n(1), c(16)}},
    {"UA", {n(6), c(19)}},
    {"AE", {n(3), n(16)}},
    {"GB", {a(4), n(14)}},
    {"VA", {n(3), n(15)}},
    {"VG", {a(4), n(16)}},
};

// Defined after the table in this file, so built from it at load.
const std::unordered_map<std::string, std::regex> ibanCountryRegexes = compileCountryRegexes();

std::regex ibanCountryRegex(const std::string& country_code,
                            const std::vector<BbanComponent>& bban) {
  if (country_code.size() != 2 || !ascii::isUpper(country_code[0]) ||
      !ascii::isUpper(country_code[1])) {
    throw std::invalid_argument("Invalid IBAN country code. Must be 2 capital letters.");
  }
  // For NO with 11 digits this builds (NO|no)([0-9]{2}( )?)([0-9]( )?){11}. A mixed-case code does
  // not fit, nor does a space between the two check digits. There are no anchors, so a search can
  // find the layout inside a longer text.
  std::string expression =
      "(" + country_code + "|" + ascii::toLower(country_code) + ")([0-9]{2}( )?)";
  for (const auto& component : bban) {
    if (const char* stretch = componentExpression(component.kind)) {
      expression += stretch + std::to_string(component.count) + "}";
    }
  }
  return std::regex(expression);
}

std::shared_ptr<Pattern> ibanPattern() {
  uint64_t shortest = 100000000;
  uint64_t longest = 0;
  for (const auto& format : ibanFormats) {
    shortest = std::min(shortest, bbanLength(format));
    longest = std::max(longest, bbanLength(format));
  }
  // The range comes out as {11,29}, from NO and RU. As a space may follow each character, a
  // candidate can run on into the words after the IBAN; the validator cuts it back.
  const std::string candidate = R"(\b[a-zA-Z]{2}([0-9]( )?){2}([a-zA-Z0-9]( )?){)" +
                                std::to_string(shortest) + "," + std::to_string(longest) + R"(}\b)";
  return Pattern::make("IBAN", candidate, 0.9F, {{"iban", 0.1F}}, validateIban);
}

std::optional<ValidatorSubMatch> validateIban(const std::string& candidate) {
  const auto regex = ibanCountryRegexes.find(ascii::toUpper(candidate.substr(0, 2)));
  if (regex == ibanCountryRegexes.end()) {
    return std::nullopt;
  }
  std::smatch match;
  // The candidate's first two letters choose the country, but the search may match further in,
  // which is why the position is returned too. Only the leftmost fit is tried: if its check fails,
  // the candidate is rejected.
  if (!std::regex_search(candidate, match, regex->second)) {
    return std::nullopt;
  }
  const std::string iban = match.str();
  // The check wants the country code and check digits at the end. The expression guarantees that
  // they are the first four characters, and mod97 skips the spaces left in the rest.
  if (mod97(iban.substr(4) + iban.substr(0, 4)) != 1) {
    return std::nullopt;
  }
  return ValidatorSubMatch{static_cast<size_t>(match.position()), iban.size()};
}

}  // namespace kestrin::data::ner
