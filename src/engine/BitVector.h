#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrin::vorn {

// One bit per row, column or chunk of a parameter array, marking what the
// samples of a batch touched. Bit i lives in 64-bit word i / 64 at position
// i mod 64. Samples on different threads set bits of one word at once, and an
// optimiser's threads clear bits of one word at once, so single-bit changes
// are atomic read-modify-writes and reads are atomic loads; no mark or clear
// is ever lost. Resizing and `clearAll` must not overlap other calls.
class BitVector {
 public:
  BitVector() = default;

  // `bits` clear bits.
  explicit BitVector(size_t bits) : _bits(bits), _words((bits + 63) / 64, 0) {}

  size_t size() const { return _bits; }

  bool test(size_t i) const { return (word(i).load(std::memory_order_relaxed) & mask(i)) != 0; }

  void set(size_t i) {
    auto word_ref = word(i);
    // Most marks repeat one already made in the batch; reading first keeps
    // the shared cache line from bouncing between threads.
    if ((word_ref.load(std::memory_order_relaxed) & mask(i)) == 0) {
      word_ref.fetch_or(mask(i), std::memory_order_relaxed);
    }
  }

  void clear(size_t i) { word(i).fetch_and(~mask(i), std::memory_order_relaxed); }

  void clearAll() { std::fill(_words.begin(), _words.end(), 0); }

  size_t wordCount() const { return _words.size(); }

  // Adds the set bits of `bits` to word w, which nothing else may change
  // meanwhile.
  void orWord(size_t w, uint64_t bits) { _words[w] |= bits; }

  // The set bits among [begin, end); not to overlap changes.
  size_t countIn(size_t begin, size_t end) const {
    size_t count = 0;
    forEachWordIn(begin, end, [&](size_t, uint64_t bits) { count += std::popcount(bits); });
    return count;
  }

  // visit(i) for every set bit i in [begin, end), in increasing order; not
  // to overlap changes.
  template <class Visit>
  void forEachSetIn(size_t begin, size_t end, Visit visit) const {
    forEachWordIn(begin, end, [&](size_t w, uint64_t bits) {
      for (; bits != 0; bits &= bits - 1) {
        visit(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
      }
    });
  }

  // The positions of the set bits, in increasing order; not to overlap
  // changes.
  std::vector<uint32_t> setPositions() const {
    std::vector<uint32_t> positions;
    for (size_t w = 0; w < _words.size(); w++) {
      for (uint64_t bits = _words[w]; bits != 0; bits &= bits - 1) {
        positions.push_back(static_cast<uint32_t>(w * 64 + std::countr_zero(bits)));
      }
    }
    return positions;
  }

 private:
  static uint64_t mask(size_t i) { return uint64_t{1} << (i % 64); }

  // visit(w, bits) for every word w holding bits of [begin, end), with the
  // bits outside it cleared.
  template <class Visit>
  void forEachWordIn(size_t begin, size_t end, Visit visit) const {
    for (size_t w = begin / 64; w * 64 < end; w++) {
      uint64_t bits = word(w * 64).load(std::memory_order_relaxed);
      if (w == begin / 64) {
        bits &= ~uint64_t{0} << (begin % 64);
      }
      if ((w + 1) * 64 > end) {
        bits &= ~uint64_t{0} >> (64 - end % 64);
      }
      visit(w, bits);
    }
  }

  std::atomic_ref<uint64_t> word(size_t i) const {
    // The words are never const objects; atomic_ref needs a mutable one even
    // for loads.
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(_words[i / 64]));
  }

  size_t _bits = 0;
  std::vector<uint64_t> _words;
};

}  // namespace kestrin::vorn
