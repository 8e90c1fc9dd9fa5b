#pragma once

#include <cstdint>
#include <memory>

#include "utils/parsing/Validation.h"

namespace kestrin::hashing {

// The working arrays of one hashing call: `size` bins and, when asked for,
// as many scores, uninitialised. Each call makes its own and frees them
// when it returns, so a thread keeps no memory after hashing with a wide
// family, and calls on many threads share nothing. Arrays of the usual
// sizes live in the call's frame, so that they cost no allocation. Nothing
// a file stores backs the bins, so larger arrays are refused, naming the
// product that sets their number, when the machine cannot give them.
class HashScratch {
 public:
  explicit HashScratch(uint32_t size, bool with_scores = false) {
    if (size > kInlineEntries) {
      util::checkedArrayBytes({heapBytes(size, with_scores)}, 1, "hashes_per_table * num_tables");
      _heap_bins = std::make_unique_for_overwrite<uint32_t[]>(size);
      _bins = _heap_bins.get();
      if (with_scores) {
        _heap_scores = std::make_unique_for_overwrite<float[]>(size);
        _scores = _heap_scores.get();
      }
    }
  }
  HashScratch(const HashScratch&) = delete;
  HashScratch& operator=(const HashScratch&) = delete;

  uint32_t* bins() { return _bins; }
  float* scores() { return _scores; }

  // What a scratch of `size` bins takes from the heap: nothing while it
  // fits in the frame.
  static constexpr uint64_t heapBytes(uint64_t size, bool with_scores = false) {
    return size > kInlineEntries ? size * (sizeof(uint32_t) + (with_scores ? sizeof(float) : 0))
                                 : 0;
  }

 private:
  static constexpr uint32_t kInlineEntries = 1024;

  uint32_t _inline_bins[kInlineEntries];
  float _inline_scores[kInlineEntries];
  std::unique_ptr<uint32_t[]> _heap_bins;
  std::unique_ptr<float[]> _heap_scores;
  uint32_t* _bins = _inline_bins;
  float* _scores = _inline_scores;
};

}  // namespace kestrin::hashing
