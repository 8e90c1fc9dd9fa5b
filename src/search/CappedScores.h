#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <unordered_map>
#include <vector>

#include "search/Retriever.h"
#include "search/TopKDocs.h"

namespace kestrin::search {

// One query's scores over one shard, admitting at most `max_docs` documents:
// once that many are held, a document not yet held is turned away. Held
// documents are found through an open-addressing table and their scores kept
// in admission order, so a posting costs one probe and no allocation.
//
// Results come out as they did from a std::unordered_map<DocId, float> that
// was filled in admission order: that map's iteration order decides which
// of several equal scores a top k keeps and how they are ordered, and saved
// rankings must not change.
class CappedScores {
 public:
  static constexpr size_t kTurnedAway = SIZE_MAX;

  // `postings` bounds the documents the query can reach, so that room for
  // them is made once.
  CappedScores(uint64_t max_docs, size_t postings);

  // The slot of `doc`, admitting it as slot size() while there is room;
  // kTurnedAway when it is not held and there is none.
  size_t admit(DocId doc);

  float& score(size_t slot) { return _scores[slot]; }
  DocId doc(size_t slot) const { return _docs[slot]; }
  size_t size() const { return _docs.size(); }

  // The k best held documents, highest score first, as topKDocs over the
  // map described above gives them.
  std::vector<DocScore> topK(uint32_t k) const {
    auto held = [&](size_t slot) { return _scores[slot]; };
    return topK(k, held, held);
  }

  // The same where a slot's score is computed only where it is needed:
  // exact(slot) gives it, and upper(slot) is +inf or a number no less than
  // that score (which is then a number too), so a document whose bound could
  // not enter the top k is never scored.
  template <class Upper, class Exact>
  std::vector<DocScore> topK(uint32_t k, Upper&& upper, Exact&& exact) const {
    auto offer = [&](TopKHeap& heap, size_t slot) {
      if (heap.admits(upper(slot))) {
        heap.offer(_docs[slot], exact(slot));
      }
    };
    TopKHeap heap(k);
    for (size_t slot = 0; slot < _docs.size(); slot++) {
      offer(heap, slot);
    }
    std::vector<DocScore> top = heap.takeSorted();
    if (!orderDecides(top, upper, exact)) {
      return top;
    }
    TopKHeap in_map_order(k);
    forEachSlotInMapOrder([&](size_t slot) { offer(in_map_order, slot); });
    return in_map_order.takeSorted();
  }

  // visit(doc, score) for every held document in that map's order.
  template <class Visit>
  void forEachInMapOrder(Visit&& visit) const {
    forEachSlotInMapOrder([&](size_t slot) { visit(_docs[slot], _scores[slot]); });
  }

  // visit(slot) for every held document in that map's order, which its keys
  // and their order of insertion decide alone.
  template <class Visit>
  void forEachSlotInMapOrder(Visit&& visit) const {
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::unordered_map<DocId, size_t> map(&arena);
    for (size_t slot = 0; slot < _docs.size(); slot++) {
      map.emplace(_docs[slot], slot);
    }
    for (const auto& [doc, slot] : map) {
      visit(slot);
    }
  }

 private:
  struct Entry {
    DocId doc;
    size_t slot;
  };

  // Fibonacci hashing: ids that differ only in high bits, or run in
  // sequence, still spread over the table.
  size_t home(DocId doc) const { return (doc * 0x9E3779B97F4A7C15ULL) >> _shift; }
  void reserveTable(size_t docs);

  // Without ties (and NaN, which compares as neither) the top k are the
  // entries scoring at least the lowest of them, in the one strictly falling
  // order, whatever order they were offered in.
  template <class Upper, class Exact>
  bool orderDecides(const std::vector<DocScore>& top, Upper&& upper, Exact&& exact) const {
    if (top.empty()) {
      return false;
    }
    for (size_t i = 1; i < top.size(); i++) {
      if (!(top[i - 1].second > top[i].second)) {
        return true;
      }
    }
    float lowest = top.back().second;
    size_t reaching = 0;
    for (size_t slot = 0; slot < _docs.size(); slot++) {
      if (upper(slot) < lowest) {
        continue;
      }
      float score = exact(slot);
      if (std::isnan(score)) {
        return true;
      }
      reaching += score >= lowest ? 1 : 0;
    }
    return reaching != top.size();
  }

  uint64_t _max_docs;
  std::vector<Entry> _table;
  size_t _shift;
  std::vector<DocId> _docs;
  std::vector<float> _scores;
};

}  // namespace kestrin::search
