/*
 * Checks the order in which BestK returns entries when some scores are NaN. A helper offers the
 * entries in the given order and reduces the sorted result to ids.
 */
#include "search/doc_search/BestK.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace kestrin::search {
namespace {

std::vector<uint32_t> bestIds(size_t k, const std::vector<std::pair<uint32_t, float>>& entries) {
  BestK<float> best(k);
  for (const auto& [id, score] : entries) {
    best.offer(id, score);
  }
  std::vector<uint32_t> ids;
  for (const auto& [id, score] : best.takeSorted()) {
    ids.push_back(id);
  }
  return ids;
}

TEST(BestK, NanScoresRankBelowEveryNumber) {
  const std::vector<std::pair<uint32_t, float>> entries = {
      {0, 1}, {1, NAN}, {2, 3}, {3, NAN}, {4, -INFINITY}, {5, 2}, {6, NAN}};
  // Every comparison with NaN is false, so a plain score comparison would not give a consistent
  // order. Here 3, 2 and 1 lead, and with k=4 negative infinity still beats the three NaN entries.
  EXPECT_EQ(bestIds(3, entries), (std::vector<uint32_t>{2, 5, 0}));
  EXPECT_EQ(bestIds(4, entries), (std::vector<uint32_t>{2, 5, 0, 4}));
  // Among NaN scores, as among equal ones, the lower id is the better.
  EXPECT_EQ(bestIds(7, entries), (std::vector<uint32_t>{2, 5, 0, 4, 1, 3, 6}));
  EXPECT_EQ(bestIds(2, {{7, NAN}, {3, NAN}, {5, NAN}}), (std::vector<uint32_t>{3, 7}));
}

}  // namespace
}  // namespace kestrin::search
