#include "engine/ThreadMarks.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace kestrin::vorn {
namespace {

std::vector<uint32_t> everyThird(uint32_t bits) {
  std::vector<uint32_t> positions;
  for (uint32_t i = 0; i < bits; i += 3) {
    positions.push_back(i);
  }
  return positions;
}

TEST(ThreadMarks, CollectsTheMarksOfEveryThread) {
  // Wide enough that collecting runs on the pool too.
  constexpr uint32_t kBits = 3'000'000;
  ThreadMarks marks(kBits);
  for (int round = 0; round < 2; round++) {
    // Every thread marks bits of words the others mark too, some twice.
#pragma omp parallel for schedule(static, 1) num_threads(4)
    for (uint32_t i = 0; i < kBits; i += 3) {
      marks.set(i);
      marks.set(i);
    }
    BitVector& collected = marks.collect();
    EXPECT_EQ(collected.setPositions(), everyThird(kBits));
    // Collecting again finds the same marks, and the collected vector's
    // clears act on them.
    collected.clear(0);
    EXPECT_FALSE(marks.collect().test(0));
    EXPECT_TRUE(marks.collect().test(3));
    marks.clearAll();
    EXPECT_TRUE(marks.collect().setPositions().empty());
  }
}

TEST(ThreadMarks, KeepsTheMarksOfAThreadFirstSeenDuringABatch) {
  ThreadMarks marks(200);
  marks.set(5);
  // More new threads than the marks were sized for come and go.
  for (int i = 0; i < omp_get_max_threads() + 3; i++) {
    std::thread([&marks, i] { marks.set(10 + i); }).join();
  }
  std::vector<uint32_t> expected = {5};
  for (int i = 0; i < omp_get_max_threads() + 3; i++) {
    expected.push_back(static_cast<uint32_t>(10 + i));
  }
  EXPECT_EQ(marks.collect().setPositions(), expected);
  marks.clearAll();
  marks.set(199);
  EXPECT_EQ(marks.collect().setPositions(), std::vector<uint32_t>{199});
}

}  // namespace
}  // namespace kestrin::vorn
