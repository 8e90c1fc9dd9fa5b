/*
 * Tests an index that maps integer hashes to ordered lists of words, with each distinct word
 * stored once under a number. Lists are grown in place or replaced outright, and a plain std::map
 * built alongside serves as the model to compare with. Equality is tested separately, since two
 * indexes may number the same words differently.
 */
#include "text/spelling/deletes/DeleteIndex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace kestrin {
namespace {

TEST(DeleteIndex, ListsKeepTheirOrderWhileTheyGrowAndMove) {
  DeleteIndex index;
  const std::vector<std::string> names{"a", "bb", "a long word past the small-string size"};
  for (uint32_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(index.intern(names[i]), i);
  }
  // Interning a known word returns its existing number instead of using up a new one.
  EXPECT_EQ(index.intern("bb"), 1U);
  EXPECT_EQ(index.numberOf("bb"), 1U);
  EXPECT_EQ(index.numberOf("c"), std::nullopt);

  // Lists grown a term at a time in turn move past one another; a list of
  // one term keeps it in its entry until a second one comes.
  std::map<int32_t, std::vector<std::string>> expected;
  for (uint32_t round = 0; round < 40; round++) {
    for (const int32_t hash : {1, 2, 3}) {
      if (round % hash == 0) {
        const uint32_t term = (round + hash) % names.size();
        // The returned span covers just the added slots, so index 0 is the new end of the list and
        // not its start. The caller must fill it.
        index.extend(hash, 1)[0] = term;
        expected[hash].push_back(names[term]);
      }
    }
  }
  const std::span<uint32_t> room = index.extend(2, 3);
  room[0] = 0;
  room[1] = 1;
  room[2] = 2;
  expected[2].insert(expected[2].end(), names.begin(), names.end());
  index.assign(1, {"bb"});
  expected[1] = {"bb"};
  index.assign(4, {"a", "c"});
  expected[4] = {"a", "c"};
  // An empty list is still an entry: it counts towards size() and its hash is reported as
  // contained.
  index.assign(5, {});
  expected[5] = {};

  ASSERT_EQ(index.size(), expected.size());
  for (const auto& [hash, words] : expected) {
    EXPECT_TRUE(index.contains(hash)) << hash;
    EXPECT_EQ(index.words(hash), words) << hash;
  }
  EXPECT_EQ(index.sortedHashes(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(index.contains(6));
  EXPECT_TRUE(index.find(6).empty());
  EXPECT_EQ(index.term(index.find(4)[1]), "c");
  // Being in a list does not raise a word's count, which is still zero here.
  EXPECT_EQ(index.count(*index.numberOf("c")), 0);
}

TEST(DeleteIndex, EqualWhenTheListsHoldTheSameWordsInTheSameOrder) {
  DeleteIndex one;
  one.assign(7, {"x", "y"});
  one.assign(9, {"y"});
  DeleteIndex other;
  // Interning "y" first gives it number 0 here but 1 in the other index, so equality must compare
  // words and not numbers.
  other.intern("y");
  other.assign(9, {"y"});
  other.assign(7, {"x", "y"});
  EXPECT_EQ(one, other);
  other.assign(7, {"y", "x"});
  EXPECT_FALSE(one == other);
  other.assign(7, {"x", "y"});
  other.assign(8, {});
  EXPECT_FALSE(one == other);
}

}  // namespace
}  // namespace kestrin
