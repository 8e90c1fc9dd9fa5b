/*
 * Tests the allocation counter on work whose peak can be worked out by hand, so the results are
 * compared for equality.
 */
#include "allocations/CountingAllocator.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <vector>

#include "utils/ParallelLoop.h"

namespace kestrin {
namespace {

TEST(CountingAllocator, MeasuresThePeakNotTheTotal) {
  const uint64_t peak = testing::peakAllocatedBytes([] {
    for (int i = 0; i < 4; i++) {
      std::vector<char> block(1 << 20);
    }
    std::vector<char> larger(3 << 20);
  });
  // Each 1 MiB block is freed before the next is made: 7 MiB are allocated in all, but at most 3
  // MiB held.
  EXPECT_EQ(peak, 3u << 20);
}

TEST(CountingAllocator, CountsEveryThreadAndAlignedBlocks) {
  const uint64_t peak = testing::peakAllocatedBytes([] {
    std::vector<std::unique_ptr<std::vector<char>>> blocks(8);
    parallel::forEach(blocks.size(),
                      [&](size_t i) { blocks[i] = std::make_unique<std::vector<char>>(1 << 16); });
    struct alignas(64) Line {
      char bytes[64];
    };
    auto lines = std::make_unique<Line[]>(1024);
  });
  // All of these are alive together once the lines are made, so the peak is their sum.
  const uint64_t held = 8 * (sizeof(std::vector<char>) + (1 << 16)) +
                        8 * sizeof(std::unique_ptr<std::vector<char>>) + 64 * 1024;
  EXPECT_EQ(peak, held);
}

TEST(CountingAllocator, ReleasedBlocksAreNoLongerHeld) {
  auto kept = std::make_unique<std::vector<char>>(1 << 20);
  // The release takes the held total below its start, but the peak stays at the start.
  EXPECT_EQ(testing::peakAllocatedBytes([&] { kept.reset(); }), 0u);
}

}  // namespace
}  // namespace kestrin
