/*
 * Tests the IBAN rule from its table of country formats to the tags it puts on tokens.
 * withCheckDigits computes valid numbers independently of the rule, so that a test can vary the
 * country or length while the checksum stays right. found then runs ibanPattern on a text and
 * reduces its matches to comparable values.
 */
#include "ner/rules/IbanRule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "ner/rules/TokenRules.h"

namespace kestrin::data::ner {
namespace {

using testing::expectError;

// An IBAN of the country and BBAN with its check digits, computed digit by
// digit over the rearranged number.
std::string withCheckDigits(const std::string& country, const std::string& bban) {
  std::string number;
  // The country and "00" move behind the BBAN, then letters become 10 to 35: "WEST" turns into
  // 32142829. Input must be capitals and digits, as other characters would pass through
  // unconverted.
  for (char c : bban + country + "00") {
    number += c >= 'A' && c <= 'Z' ? std::to_string(c - 'A' + 10) : std::string(1, c);
  }
  int remainder = 0;
  for (char digit : number) {
    // Taking the remainder at each digit keeps the value below 970, though the full number would
    // overflow any built-in integer.
    remainder = (remainder * 10 + (digit - '0')) % 97;
  }
  // For the British number used below the remainder is 16, which gives 98 - 16 = 82. Results under
  // 10 need the leading zero.
  const int check = 98 - remainder;
  return country + (check < 10 ? "0" : "") + std::to_string(check) + bban;
}

struct Found {
  size_t start;
  size_t length;
  float score;
  // Compares scores exactly, which is why the tests spell out 0.9F + 0.1F.
  bool operator==(const Found&) const = default;
};

std::vector<Found> found(const std::string& text) {
  std::vector<Found> matches;
  for (const auto& match : ibanPattern()->apply(text)) {
    EXPECT_EQ(match.entity, "IBAN");
    matches.push_back({match.start, match.length, match.score});
  }
  return matches;
}

TEST(IbanRule, CountryTable) {
  EXPECT_EQ(ibanFormats.size(), 84u);
  EXPECT_EQ(ibanFormats.front().country_code, "AL");
  EXPECT_EQ(ibanFormats.back().country_code, "VG");
  EXPECT_EQ(ibanCountryRegexes.size(), 84u);
  const std::regex& gb = ibanCountryRegexes.at("GB");
  for (const std::string text : {"GB82 WEST 1234 5698 7654 32", "gb82west12345698765432"}) {
    EXPECT_TRUE(std::regex_match(text, gb)) << text;
  }
  EXPECT_FALSE(std::regex_match(std::string("Gb82WEST12345698765432"), gb));
  EXPECT_EQ(withCheckDigits("GB", "WEST12345698765432"), "GB82WEST12345698765432");
  for (const std::string code : {"gb", "G", "GBR", "G1"}) {
    expectError<std::invalid_argument>([&] { ibanCountryRegex(code, {digits(4)}); },
                                       "Invalid IBAN country code. Must be 2 capital letters.");
  }
}

TEST(IbanRule, FindsAndChecksCandidates) {
  const std::string norway = withCheckDigits("NO", "86011117947");
  const std::string russia = withCheckDigits("RU", "04452522540817810538091310419");
  ASSERT_EQ(norway.size(), 15u);
  ASSERT_EQ(russia.size(), 33u);
  struct Case {
    std::string text;
    std::vector<Found> expected;
  };
  // The spaced form is 22 characters plus 5 single spaces, hence 27; double spaces break it. The
  // US number has correct check digits, so it fails for its country alone. Extra text is left out
  // on both sides: "XYZ" is cut off and the false start "GB12" is skipped.
  for (const auto& [text, expected] : std::vector<Case>{
           {"GB82 WEST 1234 5698 7654 32", {{0, 27, 0.9F}}},
           {"GB82WEST12345698765432", {{0, 22, 0.9F}}},
           {"gb82west12345698765432", {{0, 22, 0.9F}}},
           {"iban GB82WEST12345698765432", {{5, 22, 0.9F + 0.1F}}},
           {"GB83WEST12345698765432", {}},
           {"Gb82WEST12345698765432", {}},
           {withCheckDigits("US", "WEST12345698765432"), {}},
           {"GB82  WEST  1234  5698  7654  32", {}},
           {"GB82WEST12345698765432XYZ", {{0, 22, 0.9F}}},
           {"GB12GB82WEST12345698765432", {{4, 22, 0.9F}}},
           {norway, {{0, 15, 0.9F}}},
           {russia, {{0, 33, 0.9F}}},
           {"", {}},
       }) {
    EXPECT_EQ(found(text), expected) << text;
  }
}

TEST(IbanRule, ValidatorRejectsShortAndUnknownCandidates) {
  for (const std::string candidate : {"", "G", "GB", "XX82WEST12345698765432"}) {
    EXPECT_FALSE(validateIban(candidate)) << candidate;
  }
}

TEST(IbanRule, EntityCoversTheTokensOfTheIban) {
  const auto rule = ibanPattern();
  // The word "IBAN:" adds 0.1 to the score of the match but is not tagged itself.
  const std::pair<std::string, float> iban = {"IBAN", 0.9F + 0.1F};
  EXPECT_EQ(applyRuleToTokens(*rule, {"IBAN:", "GB82", "WEST", "1234", "5698", "7654", "32", "ok"}),
            (SentenceCandidates{{}, {iban}, {iban}, {iban}, {iban}, {iban}, {iban}, {}}));
}

}  // namespace
}  // namespace kestrin::data::ner
