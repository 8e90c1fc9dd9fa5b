/*
 * Holds isSsnShape to the same verdicts as std::regex on kSsnPattern, first on chosen strings and
 * then on 50,000 random ones. A last test feeds it separator runs of millions of characters, which
 * it must walk without using stack in proportion to their length.
 */
#include "ner/SsnShape.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "utils/random/Random.h"

namespace kestrin::data::ner {
namespace {

TEST(SsnShape, AcceptsWhatTheExpressionAccepts) {
  const std::regex expression(kSsnPattern);
  // A separator may be a mixed run of hyphens, dots and spaces, as in the third string.
  for (const std::string text : {"123-45-6789", "123 45 6789", "123.-. 45--6789"}) {
    EXPECT_TRUE(isSsnShape(text)) << text;
    EXPECT_TRUE(std::regex_match(text, expression)) << text;
  }
  // The whole string must match, so a space at either end is refused, as is a digit outside ASCII.
  for (const std::string text : {"", "123456789", "12-345-6789", "123-45-67890", " 123-45-6789",
                                 "123-45-6789 ", "123_45_6789", "\xd9\xa1\x32\x33-45-6789"}) {
    EXPECT_FALSE(isSsnShape(text)) << text;
    EXPECT_FALSE(std::regex_match(text, expression)) << text;
  }

  // Digit runs of the pattern's lengths three times out of four, so that many
  // strings match.
  const std::string separators = "- .";
  // Mixes valid separators with a digit, a letter, an underscore and a lone UTF-8 lead byte, to
  // produce near misses.
  const std::string others = "-  ..0a_\xc3";
  std::mt19937 engine(11);
  size_t matches = 0;
  for (int i = 0; i < 50000; i++) {
    std::string text;
    for (size_t digits : {3, 2, 4}) {
      const bool exact = random::uniformInt<int>(engine, 0, 3) > 0;
      const size_t count = exact ? digits : random::uniformInt<size_t>(engine, 0, 5);
      for (size_t d = 0; d < count; d++) {
        text += static_cast<char>('0' + random::uniformInt<int>(engine, 0, 9));
      }
      // This also runs after the last group, where a trailing separator spoils the match. Drawing
      // zero between groups joins them, which must be refused too.
      for (size_t s = random::uniformInt<size_t>(engine, 0, 3); s > 0; s--) {
        text += random::uniformInt<int>(engine, 0, 5) > 0
                    ? separators[random::uniformInt<size_t>(engine, 0, separators.size() - 1)]
                    : others[random::uniformInt<size_t>(engine, 0, others.size() - 1)];
      }
    }
    const bool expected = std::regex_match(text, expression);
    matches += expected;
    ASSERT_EQ(isSsnShape(text), expected) << text;
  }
  // Guards the comparison itself: if nearly all strings were refused, agreement would say little
  // about accepted ones.
  EXPECT_GT(matches, 1000u);
}

TEST(SsnShape, TakesLongSeparatorRunsInConstantStack) {
  // 4 << 20 is 4,194,304 characters, so the accepted string holds over eight million separators.
  const std::string run(4 << 20, '-');
  EXPECT_TRUE(isSsnShape("123" + run + "45" + run + "6789"));
  EXPECT_FALSE(isSsnShape("123" + run + "45" + run));
}

}  // namespace
}  // namespace kestrin::data::ner
