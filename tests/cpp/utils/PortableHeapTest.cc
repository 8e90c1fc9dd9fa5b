/*
 * Pins the exact order in which the portable heap leaves elements of equal score, so that results
 * do not depend on the standard library in use. One heap is built by pushes, then sorted as a copy
 * and popped in place.
 */
#include "utils/PortableHeap.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kestrin {
namespace {

using Entry = std::pair<int, int>;  // (id, score)

// With a greater-than comparison the front holds the lowest score, and sorting runs from highest
// to lowest: id 8 with score 3 comes first and id 6 with score 0 last.
bool higherScore(const Entry& a, const Entry& b) { return a.second > b.second; }

std::vector<int> idsOf(const std::vector<Entry>& entries) {
  std::vector<int> ids;
  for (const auto& [id, score] : entries) {
    ids.push_back(id);
  }
  return ids;
}

// Sequences recorded from libc++'s std::push_heap, std::pop_heap and
// std::sort_heap over ids 0 to 11 of these scores, most of them equal;
// libstdc++ places equal elements elsewhere.
TEST(PortableHeap, OrdersEqualElementsAsLibcxx) {
  const std::vector<int> scores = {2, 1, 2, 1, 1, 2, 0, 2, 3, 1, 2, 2};
  std::vector<Entry> heap;
  for (int id = 0; id < int(scores.size()); id++) {
    heap.emplace_back(id, scores[id]);
    // push expects the new element already at the back of the range.
    portable_heap::push(heap.begin(), heap.end(), higherScore);
  }
  EXPECT_EQ(idsOf(heap), (std::vector<int>{6, 3, 1, 0, 4, 5, 2, 7, 8, 9, 10, 11}));

  std::vector<Entry> sorted = heap;
  portable_heap::sort(sorted.begin(), sorted.end(), higherScore);
  EXPECT_EQ(idsOf(sorted), (std::vector<int>{8, 5, 11, 2, 10, 7, 0, 1, 9, 4, 3, 6}));

  std::vector<int> popped;
  for (int i = 0; i < 5; i++) {
    // pop only moves the front element to the back; the caller removes it.
    portable_heap::pop(heap.begin(), heap.end(), higherScore);
    popped.push_back(heap.back().first);
    heap.pop_back();
  }
  EXPECT_EQ(popped, (std::vector<int>{6, 3, 4, 9, 1}));
  EXPECT_EQ(idsOf(heap), (std::vector<int>{0, 7, 5, 10, 11, 8, 2}));

  std::vector<Entry> one = {{7, 1}};
  portable_heap::pop(one.begin(), one.end(), higherScore);
  portable_heap::sort(one.begin(), one.end(), higherScore);
  EXPECT_EQ(idsOf(one), std::vector<int>{7});
}

}  // namespace
}  // namespace kestrin
