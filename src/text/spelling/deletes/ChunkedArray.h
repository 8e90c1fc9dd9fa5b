#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace kestrin {

// A growable array in fixed chunks of 4096 elements: growing never moves the
// elements already stored, and element i sits in chunk i >> 12 at i & 4095.
template <class T>
class ChunkedArray {
 public:
  static constexpr int32_t kChunkSize = 4096;
  static constexpr int32_t kChunkShift = 12;

  // Makes room for `capacity` elements up front.
  explicit ChunkedArray(int32_t capacity) {
    const uint64_t chunks = chunksFor(capacity);
    _chunks.reserve(chunks);
    for (uint64_t i = 0; i < chunks; i++) {
      _chunks.emplace_back(kChunkSize);
    }
  }

  // The chunks the constructor makes for `capacity` elements.
  static uint64_t chunksFor(int32_t capacity) {
    return (static_cast<uint64_t>(std::max(capacity, 0)) + kChunkSize - 1) / kChunkSize;
  }

  // What the constructor allocates for `capacity`: its whole chunks and the
  // list that holds them.
  static uint64_t constructionBytes(int32_t capacity) {
    return chunksFor(capacity) * (kChunkSize * sizeof(T) + sizeof(std::vector<T>));
  }

  // Stores the element at index count() and returns that index.
  int32_t add(T element) {
    if (static_cast<size_t>(_count) == _chunks.size() * kChunkSize) {
      _chunks.emplace_back(kChunkSize);
    }
    _chunks[_count >> kChunkShift][_count & (kChunkSize - 1)] = std::move(element);
    return _count++;
  }

  const T& operator[](int32_t index) const {
    return _chunks[index >> kChunkShift][index & (kChunkSize - 1)];
  }

  int32_t count() const { return _count; }
  size_t chunkCount() const { return _chunks.size(); }

 private:
  std::vector<std::vector<T>> _chunks;
  int32_t _count = 0;
};

}  // namespace kestrin
