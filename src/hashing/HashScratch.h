#pragma once

#include <cstdint>
#include <memory>

namespace kestrin::hashing {

// The working arrays of one hashing call: `size` bins and, when asked for,
// as many scores, uninitialised. Each call makes its own and frees them
// when it returns, so a thread keeps no memory after hashing with a wide
// family, and calls on many threads share nothing.
class HashScratch {
 public:
  explicit HashScratch(uint32_t size, bool with_scores = false);

  uint32_t* bins() { return _bins.get(); }
  float* scores() { return _scores.get(); }

 private:
  std::unique_ptr<uint32_t[]> _bins;
  std::unique_ptr<float[]> _scores;
};

}  // namespace kestrin::hashing
