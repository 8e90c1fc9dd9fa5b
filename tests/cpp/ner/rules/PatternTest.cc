/*
 * Checks how patterns turn text into scored entity matches and how those matches become tags on
 * tokens. A pattern combines an expression, a base score, weighted keywords and an optional
 * validator; a collection merges the matches of several patterns, and either kind of rule can be
 * applied to tokens instead of text. The tables hold references to the rules, so the rules must
 * outlive the loops over the rows.
 */
#include "ner/rules/Pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ner/rules/RuleCollection.h"
#include "ner/rules/TokenRules.h"

namespace kestrin::data::ner {
namespace {

std::vector<float> scores(const Rule& rule, const std::string& text) {
  std::vector<float> found;
  for (const auto& match : rule.apply(text)) {
    found.push_back(match.score);
  }
  return found;
}

std::string filler(size_t bytes) { return std::string(bytes, '.'); }

TEST(Pattern, ScoresFromKeywordsNearTheMatch) {
  const auto capped =
      Pattern::make("X", "xyz", 0.8F, {{"a", 0.2F}, {"b", 0.2F}, {"c", 0.2F}}, nullptr);
  const auto keyword_only = Pattern::make("X", "xyz", 0.0F, {{"kw", 0.5F}}, nullptr);
  // The keyword lies inside the matched text, which also counts as near: 0.1 + 0.5 = 0.6.
  const auto inside = Pattern::make("X", "xyz", 0.1F, {{"y", 0.5F}}, nullptr);
  const auto unconditional = Pattern::make("X", "xyz", 0.0F, {{"", 0.25F}}, nullptr);
  struct Case {
    const Rule& rule;
    std::string text;
    std::vector<float> expected;
  };
  // A keyword counts when it lies wholly within 30 bytes of the match, on either side. With 28
  // bytes of filler "kw" starts 2 + 28 = 30 bytes before "xyz" and adds 0.5; with 29 it is missed.
  // Each keyword adds its weight once, however often it occurs, and the sum is capped: 0.8 + 3 *
  // 0.2 = 1.4 becomes 1.0. A total of 0 gives no match.
  for (const auto& [rule, text, expected] : std::vector<Case>{
           {*capped, "a b c xyz", {1.0F}},
           {*capped, "xyz", {0.8F}},
           {*keyword_only, "xyz", {}},
           {*keyword_only, "kw xyz", {0.5F}},
           {*keyword_only, "kw" + filler(28) + "xyz", {0.5F}},
           {*keyword_only, "kw" + filler(29) + "xyz", {}},
           {*keyword_only, "kw" + filler(29) + "xyz" + filler(28) + "kw", {0.5F}},
           {*keyword_only, "kw" + filler(29) + "xyz" + filler(29) + "kw", {}},
           {*keyword_only, "kw kw xyz", {0.5F}},
           {*keyword_only, "xyzkw xyz", {0.5F, 0.5F}},
           {*inside, "xyz", {0.6F}},
           {*unconditional, "xyz xyz", {0.25F, 0.25F}},
       }) {
    EXPECT_EQ(scores(rule, text), expected) << text;
  }
}

TEST(Pattern, ValidatorNarrowsOrDrops) {
  const auto narrowing = Pattern::make(
      "X", "[a-z]+", 0.5F, {}, [](const std::string& text) -> std::optional<ValidatorSubMatch> {
        if (text == "drop") {
          return std::nullopt;
        }
        // The offset counts from the start of the match, not of the text: "xyz" starts at 10, so
        // {1, 3 - 2} narrows it to start 11, length 1. The subtraction is unsigned and needs words
        // of at least two letters.
        return ValidatorSubMatch{1, text.size() - 2};
      });
  const auto matches = narrowing->apply("abcd drop xyz");
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].start, 1u);
  EXPECT_EQ(matches[0].length, 2u);
  EXPECT_EQ(matches[1].start, 11u);
  EXPECT_EQ(matches[1].length, 1u);
  EXPECT_EQ(matches[1].entity, "X");
  EXPECT_EQ(narrowing->entities(), std::vector<std::string>{"X"});
  // A malformed expression is refused when the pattern is made, not when it is first applied.
  EXPECT_THROW(Pattern::make("X", "(", 1.0F, {}, nullptr), std::regex_error);
}

TEST(RuleCollection, MergesByScoreAndNamesEntitiesOnce) {
  const RuleCollection collection({Pattern::make("LOW", "a", 0.2F, {}, nullptr),
                                   Pattern::make("HIGH", "b", 0.9F, {}, nullptr),
                                   Pattern::make("LOW", "a", 0.5F, {}, nullptr)});
  const auto matches = collection.apply("ab");
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].entity, "HIGH");
  EXPECT_EQ(matches[1].score, 0.5F);
  EXPECT_EQ(matches[2].score, 0.2F);
  auto entities = collection.entities();
  // Sorting keeps the check independent of the order in which the names come back.
  std::sort(entities.begin(), entities.end());
  EXPECT_EQ(entities, (std::vector<std::string>{"HIGH", "LOW"}));
  EXPECT_TRUE(RuleCollection({}).apply("ab").empty());
}

TEST(TokenRules, MatchesReachEveryTokenTheyTouch) {
  const auto spanning = Pattern::make("X", "a +b", 0.5F, {}, nullptr);
  const auto partial = Pattern::make("X", "\\d+", 0.5F, {}, nullptr);
  const auto upper = Pattern::make("X", "[A-Z]+", 0.5F, {}, nullptr);
  const std::pair<std::string, float> tagged = {"X", 0.5F};
  struct Case {
    const Rule& rule;
    std::vector<std::string> tokens;
    SentenceCandidates expected;
  };
  // Tokens are matched as one lower-cased text with spaces between them, so "A", "B" satisfies "a
  // +b" while "[A-Z]+" finds nothing. An empty token inside the match is tagged, one before it is
  // not, and a match on part of a token, as in "tel:555", tags that token.
  for (const auto& [rule, tokens, expected] : std::vector<Case>{
           {*spanning, {"a", "", "b", "c"}, {{tagged}, {tagged}, {tagged}, {}}},
           {*spanning, {"", "a", "b"}, {{}, {tagged}, {tagged}}},
           {*spanning, {"A", "B"}, {{tagged}, {tagged}}},
           {*partial, {"tel:555", "x"}, {{tagged}, {}}},
           {*upper, {"ABC"}, {{}}},
           {*partial, {}, {}},
       }) {
    EXPECT_EQ(applyRuleToTokens(rule, tokens), expected) << ::testing::PrintToString(tokens);
  }
}

TEST(TokenRules, EachMatchAddsAPairInMatchOrder) {
  // The collection yields its best score first, so 0.7 precedes 0.4 although its rule is given
  // second, and equal entities stay separate pairs.
  const RuleCollection twice(
      {Pattern::make("X", "a", 0.4F, {}, nullptr), Pattern::make("X", "a", 0.7F, {}, nullptr)});
  EXPECT_EQ(applyRuleToTokens(twice, {"a", "b"}),
            (SentenceCandidates{{{"X", 0.7F}, {"X", 0.4F}}, {}}));
}

TEST(TokenRules, BatchesMatchSentencesTaggedAlone) {
  const auto rule = Pattern::make("X", "[0-9]+ [0-9]+", 0.5F, {{"num", 0.1F}}, nullptr);
  std::vector<std::vector<std::string>> sentences;
  for (size_t i = 0; i < 50; i++) {
    // Only this form has the two numbers the rule needs; the sentences without a match in between
    // check that results stay aligned with their inputs.
    sentences.push_back({"num", std::to_string(i), std::to_string(i * 7), "x"});
    sentences.push_back({});
    sentences.push_back({std::to_string(i)});
  }
  const auto tagged = applyRuleToTokenLists(*rule, sentences);
  ASSERT_EQ(tagged.size(), sentences.size());
  for (size_t i = 0; i < sentences.size(); i++) {
    EXPECT_EQ(tagged[i], applyRuleToTokens(*rule, sentences[i])) << i;
  }
  // "num" lifts the score from 0.5 to 0.6 but lies outside the match, so it gets no tag itself.
  EXPECT_EQ(tagged[0], (SentenceCandidates{{}, {{"X", 0.6F}}, {{"X", 0.6F}}, {}}));
  EXPECT_EQ(applyRuleToTokenLists(*rule, {{"1", "2"}}).size(), 1u);
  EXPECT_TRUE(applyRuleToTokenLists(*rule, {}).empty());
}

}  // namespace
}  // namespace kestrin::data::ner
