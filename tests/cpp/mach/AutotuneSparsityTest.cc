/*
 * Checks the sparsity picked for a dimension on both sides of every step in the expected table. A
 * step belongs to the larger dimension: 449 still gives 1.0, while 450 gives 0.2.
 */
#include "mach/AutotuneSparsity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace kestrin::mach {

TEST(AutotuneSparsityTest, FollowsTheTableAtItsBounds) {
  // From 20000 on the value stays at 0.005. The last case, 2^40, would become 0 if the dimension
  // were cut to 32 bits, and would then give 1.0.
  const std::vector<std::pair<uint64_t, float>> cases = {{0, 1.0F},
                                                         {449, 1.0F},
                                                         {450, 0.2F},
                                                         {899, 0.2F},
                                                         {900, 0.1F},
                                                         {1799, 0.1F},
                                                         {1800, 0.05F},
                                                         {3999, 0.05F},
                                                         {4000, 0.02F},
                                                         {9999, 0.02F},
                                                         {10000, 0.01F},
                                                         {19999, 0.01F},
                                                         {20000, 0.005F},
                                                         {999999, 0.005F},
                                                         {1000000, 0.005F},
                                                         {2000000, 0.005F},
                                                         {uint64_t(1) << 40, 0.005F}};
  for (const auto& [dim, sparsity] : cases) {
    // The comparison is exact, so the function must return the very same float.
    EXPECT_EQ(autotuneSparsity(dim), sparsity) << dim;
  }
}

}  // namespace kestrin::mach
