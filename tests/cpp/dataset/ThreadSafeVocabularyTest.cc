/*
 * Exercises a two-way table between strings and dense uint32_t ids, with an optional maximum on
 * how many strings it takes. getUid assigns the next free id to a new string and getString maps an
 * id back, so the tests fill a vocabulary with the first and check it with the second. The same
 * pair is run from many threads, where ids must stay unique and without gaps. The last tests save
 * a vocabulary as an archive tree or as bytes, read it back and go on assigning ids, which works
 * only if strings, ids and maximum all survive.
 */
#include "archive/BinaryArchives.h"

#include "dataset/ThreadSafeVocabulary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "utils/ParallelLoop.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;

// Builds the full text getUid must throw for a new string once the vocabulary is full. The maximum
// is printed in decimal, so overflow("c", 2) ends in "maximum size of 2."
std::string overflow(const std::string& string, uint32_t max) {
  return "StringBufferOverflow: Cannot assign id to a new string '" + string +
         "'. The buffer has reached its maximum size of " + std::to_string(max) + ".";
}

TEST(ThreadSafeVocabulary, AssignsIdsInOrderAndStopsAtItsMaximum) {
  ThreadSafeVocabulary vocab(2);
  EXPECT_EQ(vocab.getUid("a"), 0u);
  EXPECT_FALSE(vocab.isFull());
  EXPECT_EQ(vocab.getUid("b"), 1u);
  EXPECT_TRUE(vocab.isFull());
  EXPECT_EQ(vocab.getUid("a"), 0u);
  // Ids 0 and 1 are used up, so only strings already held, such as "a" above, can still be looked
  // up.
  expectError<std::invalid_argument>([&] { vocab.getUid("c"); }, overflow("c", 2));
  // A thread that saw room just before the vocabulary filled takes the
  // locked path and is refused there.
  expectError<std::invalid_argument>([&] { vocab.uidForString("c"); },
                                     "Expected 2 unique classes but found new class 'c'.");
  EXPECT_EQ(vocab.getString(1), "b");

  // With a maximum of 0 the vocabulary is full before its first string, so even the first getUid
  // throws.
  ThreadSafeVocabulary empty(0);
  EXPECT_TRUE(empty.isFull());
  expectError<std::invalid_argument>([&] { empty.getUid("x"); }, overflow("x", 0));
}

TEST(ThreadSafeVocabulary, NamesUnseenIdsAndRefusesIdsBeyondItsMaximum) {
  ThreadSafeVocabulary unbounded;
  for (const auto* string : {"x", "y", "z"}) {
    unbounded.getUid(string);
  }
  // Ids 0 to 2 are taken. Without a maximum no id is out of range, so 5 yields the placeholder
  // instead of an exception.
  EXPECT_EQ(unbounded.getString(5), "[UNSEEN CLASS]");
  EXPECT_EQ(unbounded.getString(2), "z");

  ThreadSafeVocabulary bounded(5);
  bounded.getUid("x");
  // A maximum of 5 allows ids 0 to 4. Id 3 is in range but not assigned yet, which gives the
  // placeholder, while 5 can never be assigned and throws.
  EXPECT_EQ(bounded.getString(3), "[UNSEEN CLASS]");
  expectError<std::invalid_argument>(
      [&] { bounded.getString(5); },
      "[ThreadSafeVocabulary] getString() is called with an invalid uid '5'; uid >= "
      "max_vocab_size (5).");
}

TEST(ThreadSafeVocabulary, ChecksTheMapItIsBuiltFrom) {
  expectError<std::invalid_argument>(
      [] {
        // Without a maximum the allowed range comes from the map's own size: two entries must use
        // ids 0 and 1, so id 2 would leave a gap.
        ThreadSafeVocabulary({{"x", 0}, {"y", 2}}, std::nullopt);
      },
      "[ThreadSafeVocabulary] The provided string_to_uid_map contains a uid out of the valid "
      "range. Provided uid: 2 but expected a uid in the range 0 to 2 - 1");
  expectError<std::invalid_argument>(
      [] {
        ThreadSafeVocabulary({{"x", 0}, {"y", 1}, {"z", 2}}, 2);
      },
      "[ThreadSafeVocabulary] Constructed with a vocabulary with more elements (3) than "
      "max_vocab_size (2)");

  // The ids in the map decide, not the order of its entries: "y" is listed second but holds id 0.
  ThreadSafeVocabulary full({{"x", 1}, {"y", 0}}, 2);
  EXPECT_TRUE(full.isFull());
  EXPECT_EQ(full.getString(0), "y");
  EXPECT_EQ(full.getUid("x"), 1u);
}

// Room is reserved for a maximum only up to a cap: a maximum may come from a
// file, and 2^32 - 1 strings would not fit in memory.
TEST(ThreadSafeVocabulary, AHugeMaximumReservesOnlyUpToACap) {
  const uint32_t huge = std::numeric_limits<uint32_t>::max();
  ThreadSafeVocabulary empty(huge);
  EXPECT_EQ(empty.getUid("a"), 0u);
  ThreadSafeVocabulary filled({{"x", 0}}, huge);
  // New ids continue after the entries the vocabulary was built from: one entry holds id 0, so "y"
  // gets 1.
  EXPECT_EQ(filled.getUid("y"), 1u);
}

TEST(ThreadSafeVocabulary, GivesEveryStringOneIdWhenGrownFromManyThreads) {
  constexpr size_t kStrings = 500;
  constexpr size_t kLookups = 20000;
  ThreadSafeVocabulary vocab;
  std::vector<uint32_t> uids(kLookups);
  // 7919 shares no factor with 500, so any 500 consecutive values of i reach every string once,
  // and 20000 lookups ask for each string 40 times. Each iteration writes only its own uids[i], so
  // the vector needs no lock.
  parallel::forEach(kLookups, [&](size_t i) {
    uids[i] = vocab.getUid("s" + std::to_string((i * 7919) % kStrings));
  });

  std::set<uint32_t> distinct;
  for (size_t i = 0; i < kLookups; i++) {
    const auto string = "s" + std::to_string((i * 7919) % kStrings);
    EXPECT_EQ(vocab.getString(uids[i]), string);
    distinct.insert(uids[i]);
  }
  ASSERT_EQ(distinct.size(), kStrings);
  // 500 distinct ids whose largest is 499 must be exactly 0 to 499, so no id was skipped or wasted
  // by racing threads.
  EXPECT_EQ(*distinct.rbegin(), kStrings - 1);
}

TEST(ThreadSafeVocabulary, TakesExactlyItsMaximumFromManyThreads) {
  ThreadSafeVocabulary vocab(100);
  std::atomic<size_t> refused = 0;
  parallel::forEach(300, [&](size_t i) {
    // 300 different strings compete for 100 ids, so 200 calls must throw. The exception is caught
    // inside the loop body, and the counter is atomic because several threads may raise it at
    // once.
    try {
      vocab.getUid("s" + std::to_string(i));
    } catch (const std::invalid_argument&) {
      refused++;
    }
  });
  EXPECT_EQ(refused.load(), 200u);
  EXPECT_TRUE(vocab.isFull());
  std::set<std::string> held;
  for (uint32_t uid = 0; uid < 100; uid++) {
    // A string held under two ids would make this set smaller than 100.
    held.insert(vocab.getString(uid));
  }
  EXPECT_EQ(held.size(), 100u);
}

TEST(ThreadSafeVocabulary, RoundTripsThroughItsArchiveTree) {
  ThreadSafeVocabulary bounded(4);
  bounded.getUid("a");
  bounded.getUid("b");
  auto tree = bounded.toArchive();
  EXPECT_EQ(tree->getAs<uint64_t>("max_vocab_size"), 4u);
  auto restored = ThreadSafeVocabulary::fromArchive(*tree);
  EXPECT_EQ(restored->maxVocabSize(), 4u);
  EXPECT_EQ(restored->getString(1), "b");
  // The restored vocabulary goes on where the saved one stopped: "a" and "b" hold 0 and 1, so the
  // next id is 2.
  EXPECT_EQ(restored->getUid("c"), 2u);

  ThreadSafeVocabulary unbounded;
  unbounded.getUid("q");
  auto unbounded_tree = unbounded.toArchive();
  // A missing maximum is expressed by leaving the key out, and reading a tree without the key
  // gives nullopt again.
  EXPECT_FALSE(unbounded_tree->contains("max_vocab_size"));
  EXPECT_EQ(ThreadSafeVocabulary::fromArchive(*unbounded_tree)->maxVocabSize(), std::nullopt);
}

TEST(ThreadSafeVocabulary, RoundTripsThroughItsBinaryForm) {
  auto vocab = ThreadSafeVocabulary::make(3);
  vocab->getUid("ab");
  vocab->getUid("c");
  const auto bytes = testing::binaryBytes(vocab);
  // Pointer id; map of 2 entries; list of 2 strings; size; present maximum.
  EXPECT_EQ(bytes.size(), 4 + (8 + 2 * (8 + 4) + 3) + (8 + 2 * 8 + 3) + 4 + (1 + 4));
  // The last 9 bytes are the size 2, the presence byte and the maximum 3, in little-endian order.
  // The presence byte is 0 when a value follows. The explicit length 9 is needed because the
  // literal contains zero bytes.
  EXPECT_EQ(bytes.substr(bytes.size() - 9), std::string("\x02\0\0\0\0\x03\0\0\0", 9));

  auto restored = testing::pointerFromBinaryBytes<ThreadSafeVocabulary>(bytes);
  EXPECT_EQ(restored->maxVocabSize(), 3u);
  EXPECT_EQ(restored->getString(0), "ab");
  EXPECT_EQ(restored->getUid("c"), 1u);
  EXPECT_EQ(restored->getUid("d"), 2u);
  EXPECT_TRUE(restored->isFull());

  // Cutting 3 bytes leaves just one of the maximum's four.
  EXPECT_ANY_THROW(
      testing::pointerFromBinaryBytes<ThreadSafeVocabulary>(bytes.substr(0, bytes.size() - 3)));
}

TEST(ThreadSafeVocabulary, RefusesABinaryFormWhoseFieldsDisagree) {
  auto vocab = ThreadSafeVocabulary::make(3);
  vocab->getUid("ab");
  vocab->getUid("c");
  const auto bytes = testing::binaryBytes(vocab);
  // The stored size (4 bytes), then the maximum's presence byte and value.
  const size_t size_at = bytes.size() - 9;
  const size_t maximum_at = bytes.size() - 4;
  // The second string of the list, "c" behind its 8-byte length.
  const size_t second_string_at = bytes.find(std::string("\x01\0\0\0\0\0\0\0c", 9), 4 + 8);
  ASSERT_NE(second_string_at, std::string::npos);
  // Each edit changes one low byte. The size becomes 1 or 3 although two strings are stored, the
  // maximum drops to 1, below the number of strings, or a "c" becomes "d" so that the map and the
  // list name different strings.
  const std::vector<std::pair<size_t, char>> edits = {
      {size_at, 1}, {size_at, 3}, {maximum_at, 1}, {second_string_at + 8, 'd'}};
  for (const auto& [at, value] : edits) {
    // Starting from a fresh copy keeps every other field intact, so each edit has to be caught by
    // itself.
    std::string forged = bytes;
    forged[at] = value;
    expectError<std::runtime_error>(
        [&] { testing::pointerFromBinaryBytes<ThreadSafeVocabulary>(forged); },
        "Corrupt archive: the vocabulary's stored size, strings and ids do not agree.");
  }
}

}  // namespace
}  // namespace kestrin::dataset
