#pragma once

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
    const int64_t chunks = (static_cast<int64_t>(capacity) + kChunkSize - 1) / kChunkSize;
    for (int64_t i = 0; i < chunks; i++) {
      _chunks.emplace_back(kChunkSize);
    }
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
