#include "search/TopKDocs.h"

#include <algorithm>
#include <utility>

#include "utils/PortableHeap.h"

namespace kestrin::search {

namespace {

// k comes from callers and saved settings and may be near 2^32; beyond this
// the heap grows with the entries that actually arrive.
constexpr size_t kMaxReserved = size_t(1) << 16;

// Orders the heap with the lowest score on top.
bool higherScore(const DocScore& a, const DocScore& b) { return a.second > b.second; }

}  // namespace

TopKHeap::TopKHeap(uint32_t k, Ties ties) : _k(k), _ties(ties) {
  _heap.reserve(std::min(size_t(k) + 1, kMaxReserved));
}

void TopKHeap::offer(DocId id, float score) {
  if (!admits(score)) {
    return;
  }
  _heap.emplace_back(id, score);
  bool full = _heap.size() > _k;
  if (_ties == Ties::kSorted) {
    std::push_heap(_heap.begin(), _heap.end(), higherScore);
    if (full) {
      std::pop_heap(_heap.begin(), _heap.end(), higherScore);
    }
  } else {
    portable_heap::push(_heap.begin(), _heap.end(), higherScore);
    if (full) {
      portable_heap::pop(_heap.begin(), _heap.end(), higherScore);
    }
  }
  if (full) {
    _heap.pop_back();
  }
}

std::vector<DocScore> TopKHeap::takeSorted() {
  if (_ties == Ties::kSorted) {
    std::sort(_heap.begin(), _heap.end(), higherScore);
  } else {
    portable_heap::sort(_heap.begin(), _heap.end(), higherScore);
  }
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
