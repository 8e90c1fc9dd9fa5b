// Sizes a stored tree declares without the bytes to back them: a few hundred
// bytes must not make the reader allocate for them up front.

#include <gtest/gtest.h>

#include <cstdint>

#include "archive/ArchiveTree.h"
#include "common/MemoryLimit.h"
#include "dataset/ThreadSafeVocabulary.h"
#include "dataset/mach/MachIndex.h"
#include "vector/VornVector.h"

namespace kestrin::dataset {
namespace {

using testing::runsWithinMemory;

// 64 << 20 is 67,108,864 bytes, far below what one byte for each of four billion declared entries
// would take.
constexpr size_t kFewMegabytes = 64 << 20;

TEST(DeclaredSizes, MachIndexBucketsCostNothingUntilEntitiesArrive) {
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  auto tree = ar::Map::make();
  // Entity 7 sits in buckets 3 and 4000000000. The second is the last valid bucket when 4000000001
  // are declared, so the stored index is consistent and has to load.
  tree->set("entity_to_hashes", ar::mapU64VecU64({{7, {3, 4000000000}}}));
  tree->set("num_buckets", ar::u64(4000000001));
  tree->set("num_hashes", ar::u64(2));
  EXPECT_TRUE(runsWithinMemory(kFewMegabytes, [&] {
    auto index = mach::MachIndex::fromArchive(*tree);
    EXPECT_EQ(index->numBuckets(), 4000000001u);
    EXPECT_EQ(index->entitiesByHash(4000000000), std::vector<uint32_t>{7});
    EXPECT_TRUE(index->entitiesByHash(12).empty());
    // Both active buckets hold only entity 7, so it must come first in the result.
    auto decoded = index->decode(VornVector::makeSparseVector({3, 4000000000}, {1.0F, 0.5F}), 1, 2);
    EXPECT_EQ(decoded.at(0).first, 7u);
  }));
}

TEST(DeclaredSizes, AVocabularyLimitIsNotAnAllocation) {
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  auto tree = ar::Map::make();
  tree->set("string_to_id", ar::mapStrU64({{"a", 0}}));
  // 4294967295 is the largest 32-bit unsigned value, yet just one string is stored. The id 0 is
  // taken by "a", so the new string "b" gets 1.
  tree->set("max_vocab_size", ar::u64(4294967295));
  EXPECT_TRUE(runsWithinMemory(kFewMegabytes, [&] {
    auto vocab = ThreadSafeVocabulary::fromArchive(*tree);
    EXPECT_EQ(vocab->getUid("b"), 1u);
    EXPECT_EQ(vocab->getString(0), "a");
  }));
  // The same limit must cost nothing when the vocabulary is made directly and not read from a
  // tree.
  EXPECT_TRUE(
      runsWithinMemory(kFewMegabytes, [] { ThreadSafeVocabulary::make(4294967295)->getUid("a"); }));
}

}  // namespace
}  // namespace kestrin::dataset
