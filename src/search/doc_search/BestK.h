#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrin::search {

// The k best of a stream of (id, score) entries, best being the higher
// score and, among equal scores, the lower id. A newcomer enters a full set
// only with a score strictly greater than the smallest held, and then
// displaces the worst entry, so ties at the boundary go to the earlier. A
// NaN score ranks below every number and equal to another NaN, so that the
// order stays a strict weak one, which the heap and the sort rely on.
template <class Score>
class BestK {
 public:
  using Entry = std::pair<uint32_t, Score>;

  explicit BestK(size_t k) : _k(k) { _heap.reserve(std::min(k, kMaxReserved)); }

  void offer(uint32_t id, Score score) {
    if (_heap.size() < _k) {
      _heap.emplace_back(id, score);
      std::push_heap(_heap.begin(), _heap.end(), better);
      return;
    }
    if (_k == 0 || !greater(score, _heap.front().second)) {
      return;
    }
    std::pop_heap(_heap.begin(), _heap.end(), better);
    _heap.back() = {id, score};
    std::push_heap(_heap.begin(), _heap.end(), better);
  }

  // The entries held, best first; the set is left empty.
  std::vector<Entry> takeSorted() {
    std::sort(_heap.begin(), _heap.end(), better);
    return std::exchange(_heap, {});
  }

 private:
  // k comes from callers and may be near 2^32; beyond this the set grows
  // with the entries that actually arrive.
  static constexpr size_t kMaxReserved = size_t(1) << 16;

  // As a heap order, puts the worst entry on top.
  static bool better(const Entry& a, const Entry& b) {
    if (greater(a.second, b.second)) {
      return true;
    }
    return !greater(b.second, a.second) && a.first < b.first;
  }

  static bool greater(Score a, Score b) {
    if constexpr (std::is_floating_point_v<Score>) {
      if (std::isnan(b)) {
        return !std::isnan(a);
      }
    }
    return a > b;
  }

  size_t _k;
  std::vector<Entry> _heap;
};

}  // namespace kestrin::search
