#include "mach/BucketChoice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "dataset/mach/MachIndex.h"
#include "mach/BucketStat.h"

namespace kestrin::mach {
namespace {

// With as many buckets as 32 bits count, every random bucket voted in would
// be a record of its own: a refused count must cost no draw at all.
TEST(BucketChoice, RefusesTooManyRandomBucketsBeforeDrawingAny) {
  const dataset::mach::MachIndex index(dataset::mach::MachIndex::EntityToHashes{}, UINT32_MAX, 3);
  const std::vector<RowBuckets> rows = {{{0.5F, 1}, {0.25F, 2}, {0.125F, 3}}};
  auto choose = [&](uint32_t num_random_hashes) {
    return chooseBuckets<BucketStat, &BucketStat::count>(index, rows, 3, 1, num_random_hashes,
                                                         /* load_balancing= */ false,
                                                         /* sort_random_hashes= */ true, "n_");
  };
  testing::expectError<std::invalid_argument>([&] { choose(4); },
                                              "n_random_hashes cannot be greater than num hashes.");
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  EXPECT_TRUE(testing::runsWithinMemory(64 << 20, [&] { choose(UINT32_MAX); }));
}

}  // namespace
}  // namespace kestrin::mach
