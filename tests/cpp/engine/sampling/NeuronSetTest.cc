#include "engine/sampling/NeuronSet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace kestrin::vorn {
namespace {

// Each id once, in the order first met.
std::vector<uint32_t> firstOccurrences(const std::vector<uint32_t>& ids) {
  std::set<uint32_t> seen;
  std::vector<uint32_t> order;
  for (uint32_t id : ids) {
    if (seen.insert(id).second) {
      order.push_back(id);
    }
  }
  return order;
}

// Growing from a small guess, or from none, keeps every member once and in
// insertion order; the largest id, which also marks free slots, is a member
// like any other.
TEST(NeuronSet, KeepsEachIdOnceInInsertionOrder) {
  std::mt19937 generator(5);
  std::vector<uint32_t> many;
  for (int i = 0; i < 20000; i++) {
    many.push_back(generator() % 6000);
  }
  const std::vector<std::vector<uint32_t>> inserts = {
      {},
      {7, 7, 0, 0xFFFFFFFF, 3, 0xFFFFFFFF, 0, 0xFFFFFFF0},
      // Ids whose products share their high bits land on neighbouring slots.
      {0, 1u << 28, 2u << 28, 3u << 28, 1u << 28, 0},
      many,
  };
  for (size_t expected : {size_t{0}, size_t{4}, size_t{100000}}) {
    for (const auto& ids : inserts) {
      SCOPED_TRACE(::testing::Message() << expected << " expected, " << ids.size() << " ids");
      NeuronSet set(expected);
      std::set<uint32_t> members;
      for (uint32_t id : ids) {
        EXPECT_EQ(set.insert(id), members.insert(id).second);
      }
      EXPECT_EQ(std::vector<uint32_t>(set.ids().begin(), set.ids().end()), firstOccurrences(ids));
      EXPECT_EQ(set.size(), members.size());
    }
  }
}

}  // namespace
}  // namespace kestrin::vorn
