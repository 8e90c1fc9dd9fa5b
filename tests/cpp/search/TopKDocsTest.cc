/*
 * Checks how the top-k heap and the function over a map of scores select and order documents. The
 * heap is offered entries one at a time and then emptied into a list with the best score first,
 * while the function takes a whole map at once. Limits of zero and limits far above the number of
 * entries are covered.
 */
#include "search/TopKDocs.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "common/MemoryLimit.h"

namespace kestrin::search {
namespace {

using Results = std::vector<DocScore>;

TEST(TopKHeap, KeepsTheBestAndAdmitsOnlyStrictlyGreaterScores) {
  struct Case {
    uint32_t k;
    Results offered;
    Results expected;
  };
  // With k=2, score 1.0 displaces 0.5, and 0.7 is then turned away because it does not exceed 1.0.
  for (const auto& [k, offered, expected] : std::vector<Case>{
           {0, {{1, 1.0F}}, {}},
           {1, {{1, 1.0F}, {2, 1.0F}}, {{1, 1.0F}}},
           {1, {{1, 1.0F}, {2, 1.0F}, {3, 2.0F}}, {{3, 2.0F}}},
           {2, {{1, 0.5F}, {2, 3.0F}, {3, 1.0F}, {4, 0.7F}}, {{2, 3.0F}, {3, 1.0F}}},
           {10, {{1, 0.5F}, {2, 3.0F}, {3, 1.0F}}, {{2, 3.0F}, {3, 1.0F}, {1, 0.5F}}},
           {std::numeric_limits<uint32_t>::max(), {{1, 0.5F}, {2, 3.0F}}, {{2, 3.0F}, {1, 0.5F}}},
       }) {
    TopKHeap heap(k);
    for (const auto& [id, score] : offered) {
      heap.offer(id, score);
    }
    EXPECT_EQ(heap.takeSorted(), expected) << "k=" << k;
  }
}

TEST(TopKHeap, AHugeKAllocatesOnlyForWhatArrives) {
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  }
  // The limit is 64 MiB. Reserving k entries up front would need about 4 GiB even at one byte
  // each.
  EXPECT_TRUE(testing::runsWithinMemory(64 << 20, [] {
    EXPECT_EQ(topKDocs({{1, 0.5F}, {2, 3.0F}}, std::numeric_limits<uint32_t>::max() - 1),
              (Results{{2, 3.0F}, {1, 0.5F}}));
  }));
}

TEST(TopKDocs, BestFirstFromAMap) {
  EXPECT_EQ(topKDocs({{1, 0.1F}, {2, 0.9F}, {3, 0.5F}}, 2), (Results{{2, 0.9F}, {3, 0.5F}}));
  EXPECT_TRUE(topKDocs({{1, 0.1F}}, 0).empty());
  EXPECT_TRUE(topKDocs({}, 3).empty());
}

}  // namespace
}  // namespace kestrin::search
