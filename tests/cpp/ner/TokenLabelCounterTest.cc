/*
 * Checks how a token's label counts become text features, one per label, and when a token is
 * reported as rare instead. Counts build up through addTokenLabel, and encodeToken turns each
 * label's share of them into a bin offset by label * bins, so that labels mostly occupy separate
 * ranges. Numbers, unseen tokens and very infrequent ones give " RARE_TOKEN". Loading an archive
 * must restore the same encodings and refuse counts that contradict each other.
 */
#include "ner/TokenLabelCounter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"

namespace kestrin::data::ner {
namespace {

using testing::expectError;

void count(TokenLabelCounter& counter, const std::string& token, uint32_t label, uint32_t times) {
  for (uint32_t i = 0; i < times; i++) {
    counter.addTokenLabel(token, label);
  }
}

TEST(TokenLabelCounter, EncodesLabelSharesAsBins) {
  TokenLabelCounter three(10, 3);
  count(three, "hello", 0, 7);
  count(three, "hello", 2, 3);
  // Shares of 0.7, 0 and 0.3 over 10 bins give 0 + 7, 10 + 0 and 20 + 3.
  EXPECT_EQ(three.encodeToken("hello"), " ratio_label_7 ratio_label_10 ratio_label_23");

  // A full share gives bin 10 after 10 counts but the last bin, 9, after 25. In the first case
  // label 0 yields the same feature as label 1 with share zero.
  TokenLabelCounter two(10, 2);
  count(two, "ten", 0, 10);
  count(two, "many", 0, 25);
  EXPECT_EQ(two.encodeToken("ten"), " ratio_label_10 ratio_label_10");
  EXPECT_EQ(two.encodeToken("many"), " ratio_label_9 ratio_label_10");
}

TEST(TokenLabelCounter, BinsNear32BitsStayInRange) {
  // Rounded to a float, this bin count becomes 4294967296, one more than a uint32_t holds. Both
  // features land exactly on the maximum: label 0 with a full share, label 1 with 1 * 4294967295 +
  // 0.
  TokenLabelCounter counter(UINT32_MAX, 2);
  count(counter, "word", 0, 1);
  EXPECT_EQ(counter.encodeToken("word"), " ratio_label_4294967295 ratio_label_4294967295");
}

TEST(TokenLabelCounter, NumbersUnseenAndRareTokens) {
  TokenLabelCounter counter(10, 2);
  for (const std::string number : {"2024", "12.5", "3-4"}) {
    counter.addTokenLabel(number, 1);
    EXPECT_EQ(counter.encodeToken(number), " RARE_TOKEN") << number;
  }
  // Label 7 does not exist in a counter of two labels, yet nothing is thrown: numbers are skipped
  // before the label is checked.
  counter.addTokenLabel("2024", 7);
  EXPECT_EQ(counter.encodeToken("unseen"), " RARE_TOKEN");

  // One count in 2,000,000 is half an occurrence per million, below the limit.
  TokenLabelCounter half_per_million(10, 2);
  count(half_per_million, "common", 0, 1'999'999);
  half_per_million.addTokenLabel("rare", 1);
  EXPECT_EQ(half_per_million.encodeToken("rare"), " RARE_TOKEN");

  // One count in 1,000,000 is exactly one per million and is no longer rare, so the limit itself
  // is included.
  TokenLabelCounter one_per_million(10, 2);
  count(one_per_million, "common", 0, 999'999);
  one_per_million.addTokenLabel("rare", 1);
  EXPECT_EQ(one_per_million.encodeToken("rare"), " ratio_label_0 ratio_label_20");
}

TEST(TokenLabelCounter, RefusesALabelOutOfRangeAndGrowsLabels) {
  TokenLabelCounter counter(10, 3);
  counter.addTokenLabel("word", 0);
  expectError<std::invalid_argument>(
      [&] { counter.addTokenLabel("word", 3); },
      "Cannot add frequency count for the label 3 for a token label counter with 3 labels.");
  expectError<std::invalid_argument>(
      [&] { counter.addTokenLabel("other", 3); },
      "Cannot add frequency count for the label 3 for a token label counter with 3 labels.");
  // The refused call must not have raised the total for "word", or the share of label 0 would drop
  // below 1. Likewise "other" must not have been entered.
  EXPECT_EQ(counter.encodeToken("word"), " ratio_label_10 ratio_label_10 ratio_label_20");
  EXPECT_EQ(counter.encodeToken("other"), " RARE_TOKEN");

  // Count vectors already stored grow by a zero, so "word" gains the feature 3 * 10 + 0 = 30.
  counter.addLabel();
  EXPECT_EQ(counter.encodeToken("word"),
            " ratio_label_10 ratio_label_10 ratio_label_20 ratio_label_30");
  counter.addTokenLabel("word", 3);
  // Labels 0 and 3 now hold one count each, so their halves give 0 + 5 and 30 + 5.
  EXPECT_EQ(counter.encodeToken("word"),
            " ratio_label_5 ratio_label_10 ratio_label_20 ratio_label_35");
}

TEST(TokenLabelCounter, ArchiveRoundTrip) {
  TokenLabelCounter counter(4, 2);
  count(counter, "a", 0, 3);
  count(counter, "a", 1, 1);
  count(counter, "b", 1, 2);
  const auto archive = counter.toArchive();
  const TokenLabelCounter copy(*archive);
  // "c" was never added, so the copy must treat unseen tokens alike as well.
  for (const std::string token : {"a", "b", "c"}) {
    EXPECT_EQ(copy.encodeToken(token), counter.encodeToken(token)) << token;
  }
  EXPECT_EQ(copy.numLabels(), 2u);
}

// A counter archive with one token "a" counted `count` times, with the
// given per-label counts and total.
ar::ArchivePtr counterArchive(uint32_t num_labels, uint32_t count, std::vector<uint64_t> counts,
                              uint64_t total) {
  auto map = ar::Map::make();
  map->set("number_bins", ar::u64(10));
  map->set("num_labels", ar::u64(num_labels));
  map->set("token_label_counts", ar::mapStrVecU64({{"a", std::move(counts)}}));
  map->set("token_counts", ar::mapStrU32({{"a", count}}));
  map->set("total_tokens", ar::u64(total));
  return map;
}

TEST(TokenLabelCounter, RefusesCorruptArchives) {
  EXPECT_NO_THROW(TokenLabelCounter(*counterArchive(2, 3, {1, 2}, 3)));
  // In order: too few counts for the labels, too many, a count of 4 against a sum of 3, a token
  // counted zero times, and a total of 5 against 3. The total follows the count in the third and
  // fourth rows, so that it is not what fails there.
  for (const auto& archive : {
           counterArchive(3, 3, {1, 2}, 3),
           counterArchive(1, 3, {1, 2}, 3),
           counterArchive(2, 4, {1, 2}, 4),
           counterArchive(2, 0, {0, 0}, 0),
           counterArchive(2, 3, {1, 2}, 5),
       }) {
    // The braces matter: TokenLabelCounter(*archive); as a statement would declare a pointer named
    // archive and construct nothing.
    EXPECT_THROW(TokenLabelCounter{*archive}, std::invalid_argument);
  }
  auto missing_vector = ar::Map::make();
  missing_vector->set("number_bins", ar::u64(10));
  missing_vector->set("num_labels", ar::u64(1));
  // The vector belongs to "b" while the count is for "a", so looking up the vector of a counted
  // token finds none.
  missing_vector->set("token_label_counts", ar::mapStrVecU64({{"b", {1}}}));
  missing_vector->set("token_counts", ar::mapStrU32({{"a", 1}}));
  missing_vector->set("total_tokens", ar::u64(1));
  try {
    TokenLabelCounter{*missing_vector};
    ADD_FAILURE() << "a counted token without a count vector was accepted";
  } catch (const std::invalid_argument& error) {
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of the message is left open.
    EXPECT_EQ(std::string(error.what()).rfind("Corrupt archive: ", 0), 0u) << error.what();
  }
}

}  // namespace
}  // namespace kestrin::data::ner
