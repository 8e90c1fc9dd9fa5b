#include "search/TopKDocs.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace kestrin::search {

namespace {

// Orders the heap with the lowest score on top.
bool higherScore(const DocScore& a, const DocScore& b) { return a.second > b.second; }

}  // namespace

TopKHeap::TopKHeap(uint32_t k) : _k(k) {
  if (k != std::numeric_limits<uint32_t>::max()) {
    _heap.reserve(size_t(k) + 1);
  }
}

void TopKHeap::offer(DocId id, float score) {
  if (_heap.size() >= _k && (_k == 0 || !(score > _heap.front().second))) {
    return;
  }
  _heap.emplace_back(id, score);
  std::push_heap(_heap.begin(), _heap.end(), higherScore);
  if (_heap.size() > _k) {
    std::pop_heap(_heap.begin(), _heap.end(), higherScore);
    _heap.pop_back();
  }
}

std::vector<DocScore> TopKHeap::takeSorted() {
  std::sort(_heap.begin(), _heap.end(), higherScore);
  return std::exchange(_heap, {});
}

std::vector<DocScore> topKDocs(const std::unordered_map<DocId, float>& scores, uint32_t k) {
  TopKHeap heap(k);
  for (const auto& [id, score] : scores) {
    heap.offer(id, score);
  }
  return heap.takeSorted();
}

}  // namespace kestrin::search
