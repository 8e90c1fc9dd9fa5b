/*
 * Compares joinedWords() with a reference built on std::regex, first on chosen texts and then on
 * random ones. Both must return the same strings in the same order, so a change to the rule has to
 * be made in the function and in the reference together.
 */
#include "search/tokenizers/JoinedWords.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "utils/random/Random.h"

namespace kestrin::search {
namespace {

// The joined words as the standard regular-expression iterator finds them.
std::vector<std::string> joinedWordsByRegex(const std::string& text) {
  static const std::regex pattern(R"(\b([a-zA-Z]+)[\.\-&+]([a-zA-Z]+)\b)",
                                  std::regex_constants::ECMAScript);
  std::vector<std::string> joined;
  for (std::sregex_iterator match(text.begin(), text.end(), pattern), end; match != end; ++match) {
    // The limit counts the joiner, so at most five letters remain: "AT&T" gives "ATT", while
    // "abc.def" has seven characters and is dropped. A dropped match is still consumed: in
    // "state-of-the-art" the search goes on after "state-of", so "of-the" is never tried.
    if (match->length(0) <= 6) {
      joined.push_back(match->str(1) + match->str(2));
    }
  }
  return joined;
}

TEST(JoinedWords, MatchesTheRegularExpression) {
  for (const std::string text : {"AT&T rocks",
                                 "e-mail",
                                 "U.S.A.",
                                 "state-of-the-art",
                                 "B+ tree",
                                 "x.y2",
                                 "snake_case",
                                 "a.b.c.d",
                                 "2e-mail",
                                 "e-mail2",
                                 "_a-b",
                                 "a-b_",
                                 "ab-cd ef+gh",
                                 "abcd.ef",
                                 "abc.def",
                                 "a..b",
                                 "-a-",
                                 "\xC3\xA9-a",
                                 "a-\xC3\xA9",
                                 "x&y&z w.v",
                                 ""}) {
    EXPECT_EQ(joinedWords(text), joinedWordsByRegex(text)) << text;
  }
}

TEST(JoinedWords, MatchesTheRegularExpressionOnRandomTexts) {
  // Few letters among many joiners, other word characters and high bytes make matches and near
  // misses frequent in short texts.
  const std::string alphabet = "abXY.-&+ _2\x80\xC3!";
  std::mt19937 generator(7);
  for (int round = 0; round < 5000; round++) {
    std::string text(random::uniformInt<size_t>(generator, 0, 16), ' ');
    for (char& c : text) {
      c = alphabet[random::uniformInt<size_t>(generator, 0, alphabet.size() - 1)];
    }
    ASSERT_EQ(joinedWords(text), joinedWordsByRegex(text)) << text;
  }
}

}  // namespace
}  // namespace kestrin::search
