#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "search/Retriever.h"

namespace kestrin::testing {

// Results as a map, for comparisons that must not depend on the order of
// equal scores.
inline std::map<search::DocId, float> byId(const std::vector<search::DocScore>& results) {
  return std::map<search::DocId, float>(results.begin(), results.end());
}

// The same documents with scores within `tolerance`, best first.
inline void expectSameScores(const std::vector<search::DocScore>& actual,
                             const std::vector<search::DocScore>& expected, float tolerance,
                             const std::string& what) {
  auto actual_scores = byId(actual);
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (const auto& [id, score] : byId(expected)) {
    ASSERT_TRUE(actual_scores.contains(id)) << what << " id " << id;
    EXPECT_NEAR(actual_scores[id], score, tolerance) << what << " id " << id;
  }
  EXPECT_TRUE(std::is_sorted(actual.begin(), actual.end(), [](const auto& a, const auto& b) {
    return a.second > b.second;
  })) << what;
}

// The same entries in the same order, each score to the bit.
inline void expectSameEntries(const std::vector<search::DocScore>& actual,
                              const std::vector<search::DocScore>& expected,
                              const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); i++) {
    EXPECT_EQ(actual[i].first, expected[i].first) << what << " at " << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(actual[i].second),
              std::bit_cast<uint32_t>(expected[i].second))
        << what << " at " << i;
  }
}

}  // namespace kestrin::testing
