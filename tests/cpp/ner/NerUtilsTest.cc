/*
 * Pins down the text and run helpers used when tagging tokens: trimming and lowering, tests on
 * characters, keyword search, and the gathering of neighbouring numbers or equal top tags. The
 * helpers are free functions that work on their arguments alone, so the tests are mostly tables of
 * input and expected result. Letters and case are handled for ASCII only, and several rows use
 * UTF-8 bytes to hold that in place.
 */
#include "ner/NerUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace kestrin::data::ner::utils {
namespace {

using Tokens = std::vector<std::string>;

TEST(NerUtils, StripPunctuationKeepsInnerAndAllPunctuationTokens) {
  // Only the ends are trimmed, and a token made up of punctuation stays whole instead of becoming
  // empty. Parentheses and single quotes are not trimmed: "(555)," loses just its comma.
  for (const auto& [token, expected] : std::vector<std::pair<std::string, std::string>>{
           {"&amp;", "amp"},
           {"...", "..."},
           {"-", "-"},
           {"--", "--"},
           {"(555),", "(555)"},
           {"...hello!!", "hello"},
           {"", ""},
           {"a-b", "a-b"},
           {"'quoted'", "'quoted'"},
       }) {
    EXPECT_EQ(stripPunctuation(token), expected) << token;
  }
}

TEST(NerUtils, CleanTokensLowersThenStrips) {
  EXPECT_EQ(cleanTokens({"Hello,", "WORLD!!"}), (Tokens{"hello", "world"}));
  EXPECT_EQ(cleanTokens({}), Tokens{});
  // Lowering touches ASCII letters only: the T becomes t, while the two-byte capitals around it
  // keep their bytes.
  EXPECT_EQ(cleanTokens({"\xC3\x89T\xC3\x89", "--"}), (Tokens{"\xC3\x89t\xC3\x89", "--"}));
}

TEST(NerUtils, NumberLikeTokens) {
  const std::unordered_set<char> none;
  const std::unordered_set<char> space = {' '};
  const std::unordered_set<char> x = {'x'};
  struct Case {
    std::string token;
    // A reference, so the sets have to be the named locals above.
    const std::unordered_set<char>& allowed;
    bool expected;
  };
  // A token needs at least one digit. Punctuation is accepted freely, but a space or letter must
  // be in the allowed set, and non-ASCII bytes are refused.
  for (const auto& [token, allowed, expected] : std::vector<Case>{
           {"", none, false},
           {"1", none, true},
           {"1 2", none, false},
           {"1 2", space, true},
           {"555-1234", none, true},
           {"(555)", none, true},
           {"x12", x, true},
           {"x12", none, false},
           {"ext", x, false},
           {"--", none, false},
           {"12a", none, false},
           {"12\xC3\xA9", none, false},
       }) {
    EXPECT_EQ(isNumberLike(token, allowed), expected) << "'" << token << "'";
  }
}

TEST(NerUtils, LettersAndDigitsOutsideAnAllowedSet) {
  const std::unordered_set<char> ext = {'e', 'x', 't'};
  // The set is compared case-sensitively: it holds 'e' but not 'E'.
  EXPECT_TRUE(hasLetterOutside("E1", ext));
  EXPECT_FALSE(hasLetterOutside("ext12", ext));
  EXPECT_FALSE(hasLetterOutside("", ext));
  // Non-ASCII bytes are not letters here, although isNumberLike refuses them.
  EXPECT_FALSE(hasLetterOutside("\xC3\xA9", ext));
  EXPECT_TRUE(hasDigitOutside("a3b", {'2'}));
  EXPECT_FALSE(hasDigitOutside("a2b", {'2'}));
  EXPECT_FALSE(hasDigitOutside("abc", {}));
  EXPECT_EQ(digitsOnly("(555) 123-4567"), "5551234567");
}

TEST(NerUtils, ContainsKeywordWithinHalfOpenRange) {
  const Tokens tokens = {"my", "id", "is", "x"};
  const std::unordered_set<std::string> keywords = {"id"};
  EXPECT_TRUE(containsKeyword(tokens, 0, 4, keywords));
  EXPECT_TRUE(containsKeyword(tokens, 1, 2, keywords));
  // The start is included and the end is not: [1, 2) finds "id" at index 1, [2, 4) begins after
  // it, and [1, 1) is empty.
  EXPECT_FALSE(containsKeyword(tokens, 2, 4, keywords));
  EXPECT_FALSE(containsKeyword(tokens, 1, 1, keywords));
  // Keywords are compared exactly, so tokens must be lowered before the call.
  EXPECT_FALSE(containsKeyword({"ID"}, 0, 1, keywords));
}

TEST(NerUtils, NumberRuns) {
  struct Case {
    Tokens tokens;
    uint32_t index;
    uint32_t window;
    std::string expected;
  };
  // The window counts tokens on either side of the index: index 4 with window 3 covers indices 1
  // to 7, giving "2" to "8". A non-number ends the run, and a trailing space follows each number.
  // The result is empty for a lone number, a non-number at the index, or an index past the end.
  for (const auto& [tokens, index, window, expected] : std::vector<Case>{
           {{"call", "(555)", "123-4567", "now"}, 1, 3, "(555) 123-4567 "},
           {{"call", "(555)", "123-4567", "now"}, 0, 3, ""},
           {{"1", "a", "2"}, 1, 3, ""},
           {{"12", "34"}, 0, 3, "12 34 "},
           {{"1", "x", "2", "3"}, 3, 3, "2 3 "},
           {{"1", "2", "3", "4", "5"}, 2, 1, "2 3 4 "},
           {{"12"}, 0, 3, ""},
           {{"12", "34"}, 2, 3, ""},
           {{"1", "2", "3", "4", "5", "6", "7", "8", "9"}, 4, 3, "2 3 4 5 6 7 8 "},
       }) {
    EXPECT_EQ(numberRun(tokens, index, window), expected) << index << " window " << window;
  }
}

TEST(NerUtils, TopTagRuns) {
  const SentenceCandidates candidates = {
      {{"NAME", 0.9F}}, {{"NAME", 0.8F}, {"O", 0.2F}}, {}, {{"NAME", 0.7F}}};
  EXPECT_EQ(countTopTagRun({}, 0, "NAME"), 0u);
  // Counting goes forward only and stops at the empty list at index 2, so the "NAME" at index 3 is
  // not reached.
  EXPECT_EQ(countTopTagRun(candidates, 0, "NAME"), 2u);
  EXPECT_EQ(countTopTagRun(candidates, 2, "NAME"), 0u);
  EXPECT_EQ(countTopTagRun(candidates, 3, "NAME"), 1u);
  EXPECT_EQ(countTopTagRun(candidates, 4, "NAME"), 0u);
  EXPECT_EQ(countTopTagRun(candidates, 0, "NAM"), 0u);
  const SentenceCandidates all(5, {{"X", 1.0F}});
  // Starting inside a run counts what is left of it: indices 2, 3 and 4.
  EXPECT_EQ(countTopTagRun(all, 2, "X"), 3u);
}

}  // namespace
}  // namespace kestrin::data::ner::utils
