#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "search/Retriever.h"

namespace kestrin::search {

// The k best of a stream of scored documents, kept in a min-heap of at most
// k + 1 entries. A newcomer enters a full heap only with a score strictly
// greater than the smallest held, so among equal scores the earliest stay.
class TopKHeap {
 public:
  // Where entries of equal score go. kSorted: this platform's heap, sorted
  // at the end, as the indexes' rankings were made. kHeapSorted: the
  // reference platform's heap operations throughout, heap sort included, as
  // the sharded retriever merges its shards' lists.
  enum class Ties { kSorted, kHeapSorted };

  explicit TopKHeap(uint32_t k, Ties ties = Ties::kSorted);

  // Whether an entry of this score would enter now. An entry that would not
  // is turned away by offer too, so a caller holding only a bound of a
  // score need not compute it when the bound would not enter.
  bool admits(float score) const {
    return _heap.size() < _k || (_k != 0 && score > _heap.front().second);
  }

  void offer(DocId id, float score);

  // The entries held, highest score first; the heap is left empty.
  std::vector<DocScore> takeSorted();

 private:
  uint32_t _k;
  Ties _ties;
  std::vector<DocScore> _heap;
};

// The k entries of `scores` with the highest scores, highest first.
std::vector<DocScore> topKDocs(const std::unordered_map<DocId, float>& scores, uint32_t k);

}  // namespace kestrin::search
