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

// Labels times hashes pass 2^32 long before the load does.
TEST(ExpectedLoad, CountsLabelsTimesHashesWithoutWrapping) {
  struct Case {
    uint32_t num_buckets;
    uint32_t num_hashes;
    uint64_t num_labels;
    uint32_t load;
  };
  const std::vector<Case> cases = {
      {10, 3, 7, 3},
      {10, 3, 0, 0},
      {4096, 4096, uint64_t{1} << 20, 1U << 20},
      {1U << 20, 4096, (uint64_t{1} << 32) + 1, (1U << 24) + 1},
      {1000, 1000, uint64_t{1} << 33, 0xFFFFFFFFU},
      {0, 0, 5, 0xFFFFFFFFU},
  };
  for (const auto& c : cases) {
    const dataset::mach::MachIndex index(dataset::mach::MachIndex::EntityToHashes{}, c.num_buckets,
                                         c.num_hashes);
    EXPECT_EQ(expectedLoad(index, c.num_labels), c.load) << c.num_buckets << " " << c.num_labels;
  }
}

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
