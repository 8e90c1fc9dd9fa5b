/*
 * Checks a ranker that splits a query into overlapping character grams and scores each document by
 * how many of them it contains. The results come back as two parallel lists, document indices and
 * scores, with the best first. Zero lengths are accepted by the constructor and refused only when
 * a text needs them.
 */
#include "dataset/ranking/KeywordOverlapRanker.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/ExpectError.h"

namespace kestrin::dataset::ranking {
namespace {

using testing::expectError;

TEST(KeywordOverlapRanker, ScoresDocumentsByTheQuerysKeywords) {
  KeywordOverlapRanker ranker;
  EXPECT_EQ(ranker.keywords("Sparse networks!"),
            (std::unordered_set<std::string>{"spar", "pars", "arse", "netw", "etwo", "twor", "work",
                                             "orks"}));
  // Document 1 contains all eight query grams. "networking" shares only netw, etwo, twor and work,
  // so it scores 4 and comes second.
  const auto [indices, scores] = ranker.rank(
      "Sparse networks!", {"networking", "networks of sparse layers", "", "nothing here"});
  ASSERT_EQ(indices.size(), 4u);
  EXPECT_EQ(indices[0], 1u);
  EXPECT_EQ(indices[1], 0u);
  // The two documents without keywords tie, in either order.
  EXPECT_EQ(indices[2] + indices[3], 5u);
  EXPECT_EQ(scores, (std::vector<float>{8, 4, 0, 0}));

  const auto [none, no_scores] = ranker.rank("Sparse networks!", {});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(no_scores.empty());
  // With the default lengths a four-letter word yields no keywords, so even an exact match scores
  // 0.
  EXPECT_EQ(ranker.rank("tiny", {"tiny words"}).second, (std::vector<float>{0}));
  // The query's keywords form a set, so repeating the word still gives 3, one each for spar, pars
  // and arse.
  EXPECT_EQ(ranker.rank("sparse sparse", {"sparse"}).second, (std::vector<float>{3}));
}

TEST(KeywordOverlapRanker, KeepsCaseAndPunctuationWhenAsked) {
  KeywordOverlapRanker cased(false, false);
  EXPECT_NE(cased.keywords("Sparse"), cased.keywords("sparse"));
  EXPECT_TRUE(cased.keywords("networks!").contains("rks!"));
}

TEST(KeywordOverlapRanker, RefusesZeroLengthsOnUse) {
  KeywordOverlapRanker no_words(true, true, 4, 0);
  expectError<std::invalid_argument>([&] { no_words.rank("query", {}); },
                                     "Invalid parameter: min_word_length must be greater than 0.");
  KeywordOverlapRanker no_grams(true, true, 0, 5);
  expectError<std::invalid_argument>(
      [&] { no_grams.rank("short", {}); },
      "Invalid parameter: k for Char-k grams must be greater than 0.");
  // Both words are shorter than the minimum of 5 and are dropped before any grams are cut, so the
  // zero k is never reached.
  EXPECT_EQ(no_grams.rank("tiny", {"word"}).second, (std::vector<float>{0}));
}

}  // namespace
}  // namespace kestrin::dataset::ranking
