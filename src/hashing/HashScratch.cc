#include "hashing/HashScratch.h"

#include <vector>

namespace kestrin::hashing {

namespace {

template <class T>
T* grownTo(std::vector<T>& buffer, uint32_t size) {
  if (buffer.size() < size) {
    buffer.resize(size);
  }
  return buffer.data();
}

}  // namespace

uint32_t* scratchBins(uint32_t size) {
  thread_local std::vector<uint32_t> bins;
  return grownTo(bins, size);
}

float* scratchScores(uint32_t size) {
  thread_local std::vector<float> scores;
  return grownTo(scores, size);
}

}  // namespace kestrin::hashing
