/*
 * Holds the hand-written findEmailMatches to the matches of a regular expression, which serves as
 * the reference. A table of edge cases checks both against fixed spans, and random texts compare
 * them with each other. Very long inputs then go to the scanner alone. Spans are a start and a
 * length in bytes.
 */
#include "ner/rules/EmailScanner.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "utils/random/Random.h"

namespace kestrin::data::ner {
namespace {

// The expression the scanner stands for.
const std::regex kEmailExpression(
    R"(\b((([!#$%&'*+\-/=?^_`{|}~\w])|([!#$%&'*+\-/=?^_`{|}~\w][!#$%&'*+\-/=?^_`{|}~\.\w]{0,}[!#$%&'*+\-/=?^_`{|}~\w]))[@]\w+([-.]\w+)*\.\w+([-.]\w+)*)\b)");

std::vector<TextSpan> regexMatches(const std::string& text) {
  std::vector<TextSpan> spans;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kEmailExpression);
       it != std::sregex_iterator(); ++it) {
    spans.push_back({static_cast<size_t>(it->position()), static_cast<size_t>(it->length())});
  }
  return spans;
}

TEST(EmailScanner, FindsTheExpressionsMatches) {
  struct Case {
    std::string text;
    std::vector<TextSpan> expected;
  };
  for (const auto& [text, expected] : std::vector<Case>{
           {"mail john.doe@example.com now", {{5, 20}}},
           {"a@b.c", {{0, 5}}},
           {"a@b", {}},
           {"a@b-c", {}},
           {"a@b-c.d-e", {{0, 9}}},
           {"a@b.c.", {{0, 5}}},
           {".a@b.c", {{1, 5}}},
           {"a.@b.c", {}},
           {"a..b@c.d", {{0, 8}}},
           {"x!y@b.c", {{0, 7}}},
           {"!y@b.c", {{1, 5}}},
           {"a!@b.c", {{0, 6}}},
           {"a@b.c d@e.f", {{0, 5}, {6, 5}}},
           {"a@b.c@d.e", {{0, 5}}},
           {"a@@b.c", {}},
           {"\xC3\xA9@b.c", {}},
           {"", {}},
       }) {
    EXPECT_EQ(findEmailMatches(text), expected) << text;
    EXPECT_EQ(regexMatches(text), expected) << text;
  }
}

TEST(EmailScanner, AgreesWithTheExpressionOnRandomTexts) {
  // Pieces that make up local parts, separators and domains often enough
  // that about one text in twenty holds an address.
  const std::vector<std::string> pieces = {"a", "Z9", "_",    ".", ".",    "@",    "@",   "-",
                                           "-", "!",  "+`{~", " ", "\x80", "\x08", "a.b", "x@y"};
  std::mt19937 engine(20240611);
  size_t with_matches = 0;
  for (int i = 0; i < 30000; i++) {
    std::string text;
    for (size_t count = random::uniformInt<size_t>(engine, 0, 12); count > 0; count--) {
      text += pieces[random::uniformInt<size_t>(engine, 0, pieces.size() - 1)];
    }
    const auto expected = regexMatches(text);
    with_matches += !expected.empty();
    ASSERT_EQ(findEmailMatches(text), expected) << ::testing::PrintToString(text);
  }
  // Keeps the agreement from being empty: if nearly all texts had no address, a scanner that found
  // nothing would pass too.
  EXPECT_GT(with_matches, 1000u);
}

TEST(EmailScanner, LongRunsInLinearTime) {
  std::string local(200000, 'a');
  EXPECT_EQ(findEmailMatches(local + "@b.cc"), (std::vector<TextSpan>{{0, 200005}}));
  std::string specials;
  for (int i = 0; i < 100000; i++) {
    // Each "a" is a possible start, and all of them fail because the domain has no dot. Rescanning
    // from every start would take quadratic time.
    specials += "a!";
  }
  EXPECT_EQ(findEmailMatches(specials + "@b-b-b"), std::vector<TextSpan>{});
  std::string domain = "a@";
  for (int i = 0; i < 100000; i++) {
    domain += "b-";
  }
  // The one dot of the domain comes after 100000 hyphenated parts, and the match still covers the
  // whole text: 200002 + 3 characters.
  EXPECT_EQ(findEmailMatches(domain + "b.c"), (std::vector<TextSpan>{{0, domain.size() + 3}}));
}

}  // namespace
}  // namespace kestrin::data::ner
