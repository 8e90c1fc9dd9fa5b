/*
 * Pins the hashing of tokens into uint32_t ids and the helpers that build features from those ids.
 * hashTokens turns words into ids, ngrams and the pairgram functions mix ids through
 * combineHashes, and modInPlace and countIndices then reduce and tally them. Exact numbers are
 * expected for many results, so a change to the hash or the mixing order shows up here.
 */
#include "dataset/TokenHashing.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "hashing/HashCombine.h"

namespace kestrin::dataset {
namespace {

using Ids = std::vector<uint32_t>;

TEST(TokenHashing, CombineMixesWithTheFixedConstant) {
  EXPECT_EQ(hashing::combineHashes(1, 2), 2654435834u);
  EXPECT_EQ(hashing::combineHashes(0, 0), 2654435769u);
}

TEST(TokenHashing, HashTokensKeepsOrderAndDuplicates) {
  EXPECT_EQ(hashTokens({"abc"}), Ids{1785537326});
  EXPECT_EQ(hashTokens({}), Ids{});
  // The empty string gets a hash of its own rather than being dropped, so positions in the result
  // match positions in the input.
  Ids hashes = hashTokens({"abc", "", "abc", "ab"});
  ASSERT_EQ(hashes.size(), 4u);
  EXPECT_EQ(hashes[0], 1785537326u);
  EXPECT_EQ(hashes[2], hashes[0]);
  EXPECT_NE(hashes[3], hashes[0]);
  EXPECT_NE(hashes[1], hashes[0]);
}

TEST(TokenHashing, NgramsAppendWindowsOfExactlyN) {
  struct Case {
    Ids tokens;
    uint32_t n;
    Ids expected;
  };
  // Longer windows are folded from the left: the window 1, 2, 3 is combineHashes(h12, 3). With n =
  // 3, four tokens give two windows, the second starting from h23. An n of 0, 1 or more than the
  // token count adds nothing to the tokens.
  const uint32_t h12 = hashing::combineHashes(1, 2);
  const uint32_t h23 = hashing::combineHashes(2, 3);
  for (const auto& [tokens, n, expected] : std::vector<Case>{
           {{1, 2, 3}, 2, {1, 2, 3, 2654435834, 2654435902}},
           {{1, 2, 3}, 1, {1, 2, 3}},
           {{1, 2, 3}, 0, {1, 2, 3}},
           {{1, 2, 3}, 4, {1, 2, 3}},
           {{1, 2, 3}, 3, {1, 2, 3, hashing::combineHashes(h12, 3)}},
           {{1, 2, 3, 4},
            3,
            {1, 2, 3, 4, hashing::combineHashes(h12, 3), hashing::combineHashes(h23, 4)}},
           {{}, 2, {}},
       }) {
    EXPECT_EQ(ngrams(tokens, n), expected) << "n=" << n;
  }
}

TEST(TokenHashing, Pairgrams) {
  Ids values = {1, 2};
  // Each id is also paired with itself, so n ids give n * (n + 1) / 2 results: 3 for two ids and 6
  // for three. The middle value is combineHashes(1, 2).
  EXPECT_EQ(pairgrams(values.data(), 2), (Ids{2654435835, 2654435834, 2654435897}));
  EXPECT_EQ(pairgrams(values.data(), 0), Ids{});
  Ids three = {4, 5, 6};
  EXPECT_EQ(pairgrams(three.data(), 3).size(), 6u);
}

TEST(TokenHashing, OffsetPairgrams) {
  Ids values = {1, 2};
  // The ids themselves come first, unshifted, and then the pairs of different positions. The mixed
  // hash 2654435834 is moved up by the offset 10 to 2654435844.
  EXPECT_EQ(offsetPairgrams(values.data(), 2, 10), (Ids{1, 2, 2654435844}));
  EXPECT_EQ(offsetPairgrams(values.data(), 0, 10), Ids{});
  EXPECT_EQ(offsetPairgrams(values.data(), 1, 10), Ids{1});

  // Pair ids land in [offset, 2^32 - 1) even when the mixed hash is larger.
  Ids large = {0xFFFFFFF0, 0xFFFFFFF1, 7};
  for (uint32_t offset : {0u, 100u, 0xFFFFFFFDu}) {
    Ids pairs = offsetPairgrams(large.data(), 3, offset);
    ASSERT_EQ(pairs.size(), 6u);
    // Three ids come before the three pairs, so the pairs start at index 3. The largest offset
    // tried leaves them just two values, 4294967293 and 4294967294.
    for (size_t i = 3; i < pairs.size(); i++) {
      EXPECT_GE(pairs[i], offset);
      EXPECT_LT(pairs[i], 0xFFFFFFFFu);
    }
  }
  testing::expectError<std::invalid_argument>(
      [&] { offsetPairgrams(values.data(), 2, 0xFFFFFFFF); },
      "Invalid parameter: offset must be less than 4294967295.");
}

TEST(TokenHashing, ModInPlace) {
  Ids values = {0, 9, 10, 4294967295};
  modInPlace(values, 10);
  EXPECT_EQ(values, (Ids{0, 9, 0, 5}));
  testing::expectError<std::invalid_argument>([&] { modInPlace(values, 0); },
                                              "Invalid parameter: dim must be greater than 0.");
  // The refused call must leave the values as the earlier one made them.
  EXPECT_EQ(values, (Ids{0, 9, 0, 5}));
}

TEST(TokenHashing, UnigramMapKeepsTheLastWordOfAHash) {
  auto map = buildUnigramHashToWordMap({"a", "b", "a"});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(hashTokens({"a"})[0]), "a");
  EXPECT_EQ(map.at(hashTokens({"b"})[0]), "b");
  EXPECT_TRUE(buildUnigramHashToWordMap({}).empty());
}

TEST(TokenHashing, CountIndicesSortsAndCountsRuns) {
  using Counts = std::vector<std::pair<uint32_t, float>>;
  Ids indices = {5, 3, 5};
  EXPECT_EQ(countIndices(indices), (Counts{{3, 1.0f}, {5, 2.0f}}));
  // The caller's vector is sorted in place, since equal indices must be adjacent to be counted as
  // one run: 5, 3, 5 becomes 3, 5, 5 and yields one 3 and two 5s.
  EXPECT_EQ(indices, (Ids{3, 5, 5}));
  Ids empty;
  EXPECT_EQ(countIndices(empty), Counts{});
  Ids one = {8};
  EXPECT_EQ(countIndices(one), (Counts{{8, 1.0f}}));
  Ids same = {2, 2, 2, 2};
  EXPECT_EQ(countIndices(same), (Counts{{2, 4.0f}}));
}

}  // namespace
}  // namespace kestrin::dataset
