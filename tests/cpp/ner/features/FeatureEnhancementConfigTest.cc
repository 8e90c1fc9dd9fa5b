/*
 * Pins the hint words a token gets from its own text and its neighbours, returned as one string.
 * The tests go from single tokens (dates, number classes) to keyword windows around a token, and
 * then to saving and loading the seven switches. Hints are fetched through one helper, which
 * cleans the tokens and asks a config for the hints at an index. Where whole strings are compared,
 * the order of the words and the spaces between them count as much as the words.
 */
#include "ner/features/FeatureEnhancementConfig.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveTree.h"
#include "ner/NerUtils.h"

namespace kestrin::data {
namespace {

using Tokens = std::vector<std::string>;

const FeatureEnhancementConfig kAllOn(true, true, true, true, true, true, true);
// Turning every switch off does not silence the identification keywords: cases below still expect
// CONTAINS_IDENTIFICATION_KEYWORDS from this config.
const FeatureEnhancementConfig kAllOff(false, false, false, false, false, false, false);

std::string hints(const FeatureEnhancementConfig& config, const Tokens& tokens, uint32_t index) {
  return config.getEnhancedFeatures(tokens, index, ner::utils::cleanTokens(tokens));
}

TEST(FeatureEnhancementConfig, DatesGiveOnlyTheDateHint) {
  for (const std::string token : {"may", "May.", "MAY", "December", "12/05/2020", "1-2-99",
                                  "2020.12.05", "1|2:33", "12.5.2020"}) {
    // The date hint replaces all others: every switch is on and "id" stands next to the token, yet
    // the string holds nothing else.
    EXPECT_EQ(hints(kAllOn, {"call", token, "id"}, 1), "A_VALID_DATE ") << token;
  }
  // Near misses in length or shape: the last part of "5/6/7" has one digit, "1/2/99999" ends in
  // five, and "12/05/2020/1" has a part too many.
  for (const std::string token : {"5/6/7", "2020/12/5", "sept", "mayday", "1//2/99", "123/4/56",
                                  "1/2/99999", "12/05/2020/1"}) {
    EXPECT_NE(hints(kAllOn, {token}, 0), "A_VALID_DATE ") << token;
  }
}

TEST(FeatureEnhancementConfig, LongTokensAreMatchedWithoutExhaustingTheStack) {
  // Ten million characters, because a regex matcher that recurses per character would run out of
  // stack long before the end. The four tokens put the long run alone, after a date's start, after
  // a month name and before a date's end.
  const std::string digits(10'000'000, '7');
  for (const std::string& token :
       {digits, "12/05/" + digits, "may" + std::string(10'000'000, 'a'), digits + "/1/1"}) {
    // The failure message shows eight characters only, as the whole token would flood the log.
    EXPECT_NE(hints(kAllOff, {token}, 0), "A_VALID_DATE ") << token.substr(0, 8);
  }
}

TEST(FeatureEnhancementConfig, NumberClasses) {
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
           {"123-45-6789", "SSN"},
           {"123456789", "SSN"},
           {"90210", "MAYBE_ZIP_CODE"},
           {"12345-6789", "MAYBE_ZIP_CODE"},
           {"1234567", "IS_NUMBER_OR_UIN"},
           {"123-4567", ""},
           {"(555)", "MAYBE_PHONE"},
           {"+4412", "MAYBE_PHONE"},
           {"123456789012", "MAYBE_PHONE"},
           {"AB123456", "IS_UIN"},
           {"ext1234", ""},
           {"ext12345", "MAYBE_ZIP_CODE"},
           {"EXT1234", "IS_UIN"},
           {"ab12", ""},
           {"ext", ""},
           {"123", ""},
           {"", ""},
           {"12345678901234567", "IS_NUMBER_OR_UIN"},
       }) {
    // For plain digits the length decides: 5 give MAYBE_ZIP_CODE, 7 IS_NUMBER_OR_UIN, 9 SSN, 12
    // MAYBE_PHONE and 17 IS_NUMBER_OR_UIN again. Case matters in a prefix: "EXT1234" is IS_UIN
    // while "ext1234" has no class, which is the empty string.
    EXPECT_EQ(FeatureEnhancementConfig::numberClass(text), expected) << text;
  }
}

TEST(FeatureEnhancementConfig, HintsOfTokens) {
  const FeatureEnhancementConfig numbers_only(false, false, false, false, true, false, false);
  const FeatureEnhancementConfig case_only(false, false, false, true, false, false, false);
  struct Case {
    // Held by reference, so each config must outlive the vector of cases; they are locals declared
    // above it or namespace constants.
    const FeatureEnhancementConfig& config;
    Tokens tokens;
    uint32_t index;
    std::string expected;
  };
  // With the number switch on, a token without a class still adds a space, hence " " for "hello".
  // "Bob" at index 2 gets IS_CAPS_LOCK but "Alice" at index 0 does not. A neighbour that is not
  // taken as lower case counts as upper, even "1". "id" is found six tokens back but not seven.
  for (const auto& [config, tokens, index, expected] : std::vector<Case>{
           {numbers_only, {"hello"}, 0, " "},
           {numbers_only, {"call", "555", "123", "4567"}, 2, "MAYBE_PHONE "},
           {numbers_only, {"zip", "90210,"}, 1, "MAYBE_ZIP_CODE "},
           {case_only, {"Alice", "met", "Bob"}, 0, "NEXT_LOWER "},
           {case_only, {"Alice", "met", "Bob"}, 2, "IS_CAPS_LOCK PREVIOUS_LOWER "},
           {case_only, {"x", "Met", "1", ""}, 1, "IS_CAPS_LOCK PREVIOUS_LOWER NEXT_UPPER "},
           {case_only, {"x", "\xC3\xA9t\xC3\xA9", ""}, 2, "PREVIOUS_UPPER "},
           {case_only, {"x"}, 0, ""},
           {kAllOff, {"id", "a", "b", "c", "d", "e", "f"}, 6, "CONTAINS_IDENTIFICATION_KEYWORDS "},
           {kAllOff, {"id", "a", "b", "c", "d", "e", "f", "g"}, 7, ""},
           {kAllOff, {"a", "b", "Number"}, 0, "CONTAINS_IDENTIFICATION_KEYWORDS "},
           {kAllOff, {"a", "b", "c", "code"}, 0, ""},
           {kAllOn,
            {"my", "name", "lives", "works", "x"},
            4,
            " PREVIOUS_LOWER CONTAINS_LOCATION_WORDS CONTAINS_ORGANIZATION_WORDS "},
       }) {
    EXPECT_EQ(hints(config, tokens, index), expected) << ::testing::PrintToString(tokens);
  }
}

TEST(FeatureEnhancementConfig, KeywordWindows) {
  const Tokens tokens = {"i",     "was",  "called", "while", "he",
                         "lives", "near", "acme",   "inc",   "phone"};
  // Around "he" (index 4), "called" two back and "lives" one ahead are in reach, while "inc" and
  // "phone", four and five ahead, add nothing.
  EXPECT_EQ(hints(kAllOn, tokens, 4),
            " PREVIOUS_LOWER NEXT_LOWER CONTAINS_NAMED_WORDS CONTAINS_LOCATION_WORDS ");
  EXPECT_EQ(hints(kAllOn, tokens, 8),
            " PREVIOUS_LOWER NEXT_LOWER CONTAINS_LOCATION_WORDS CONTAINS_ORGANIZATION_WORDS "
            "CONTAINS_PHONE_WORDS_LONG ");
}

TEST(FeatureEnhancementConfig, ArchiveKeepsTheSwitches) {
  // Neighbouring switches differ, so storing two of them in swapped places can show up.
  const FeatureEnhancementConfig mixed(true, false, true, false, true, false, true);
  const auto archive = mixed.toArchive();
  EXPECT_EQ(archive->getAs<bool>("enhance_location_features"), false);
  EXPECT_EQ(archive->getAs<bool>("find_phonenumbers"), true);
  const FeatureEnhancementConfig copy(*archive);
  for (const Tokens& tokens : {Tokens{"my", "name", "is", "Bob", "555-1234"},
                               Tokens{"lives", "in", "NY", "id", "works"}}) {
    for (uint32_t i = 0; i < tokens.size(); i++) {
      EXPECT_EQ(hints(copy, tokens, i), hints(mixed, tokens, i));
    }
  }
  // Keys that are absent read as true, so an empty map behaves like the config with everything on.
  const FeatureEnhancementConfig from_empty(*ar::Map::make());
  EXPECT_EQ(from_empty.toArchive()->getAs<bool>("find_emails"), true);
  const Tokens tokens = {"my", "name", "is", "Bob", "555-1234"};
  EXPECT_EQ(hints(from_empty, tokens, 3), hints(kAllOn, tokens, 3));
  EXPECT_TRUE(std::regex_match("john@example.com", from_empty.emailRegex()));
}

// The switches are read in key order: of two bad ones the first is reported,
// each with the error its own kind of node gives.
TEST(FeatureEnhancementConfig, ReportsTheFirstBadSwitch) {
  auto failure = [](const std::vector<std::pair<std::string, ar::ArchivePtr>>& entries) {
    auto map = ar::Map::make();
    for (const auto& [key, node] : entries) {
      map->set(key, node);
    }
    try {
      FeatureEnhancementConfig{*map};
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
    // Returned when construction succeeds, so a switch that is wrongly accepted shows up as a text
    // instead of a crash.
    return std::string("nothing thrown");
  };
  const std::pair<std::string, ar::ArchivePtr> first = {"enhance_names", ar::str("x")};
  const std::pair<std::string, ar::ArchivePtr> last = {"find_phonenumbers", ar::u64(1)};
  // The comparison after this one tells the two switches apart only if their messages differ,
  // hence ASSERT.
  ASSERT_NE(failure({first}), failure({last}));
  EXPECT_EQ(failure({first, last}), failure({first}));
}

}  // namespace
}  // namespace kestrin::data
