#include "utils/HugePages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace kestrin::util {
namespace {

// Lengths below, at and past a huge page, and none.
TEST(HugePages, VectorsHoldTheirValuesAtEveryLength) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{1} << 19, (size_t{3} << 20) + 7}) {
    const std::vector<uint32_t> values = hugePageVector<uint32_t>(n, 7U);
    ASSERT_EQ(values.size(), n);
    EXPECT_EQ(std::count(values.begin(), values.end(), 7U), static_cast<std::ptrdiff_t>(n));
  }
}

// Advice on memory already written, and on a range that starts and ends
// inside huge pages, changes nothing in it or around it.
TEST(HugePages, AdviceKeepsWhatTheMemoryHolds) {
  std::vector<uint32_t> values((size_t{5} << 20) / sizeof(uint32_t));
  std::iota(values.begin(), values.end(), 0U);
  adviseHugePages(values.data() + 1000, (values.size() - 2000) * sizeof(uint32_t));
  adviseHugePages(nullptr, 1 << 30);
  for (size_t i = 0; i < values.size(); i++) {
    ASSERT_EQ(values[i], i);
  }
}

}  // namespace
}  // namespace kestrin::util
