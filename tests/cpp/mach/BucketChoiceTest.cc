#include "mach/BucketChoice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dataset/mach/MachIndex.h"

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

}  // namespace
}  // namespace kestrin::mach
