#pragma once

#include <cstring>
#include <vector>

#include "compression/WireFormat.h"

namespace kestrin::compression {

// Sequential reads of a buffer that came from another process: every count
// is checked against the bytes actually there before anything is allocated.
// Every failure is std::invalid_argument naming the field that did not fit.
class WireReader {
 public:
  WireReader(const char* buffer, size_t length) : _buffer(buffer), _length(length) {}

  uint32_t readWord(const char* field);

  // Reads the word and refuses any other value.
  void expectWord(uint32_t expected, const char* field);

  size_t bytesLeft() const { return _length - _offset; }

  template <class T>
  std::vector<T> readArray(uint32_t count, const char* field) {
    static_assert(sizeof(T) == kWordBytes);
    const char* start = take(uint64_t(count) * kWordBytes, field);
    std::vector<T> values(count);
    if (count != 0) {
      std::memcpy(values.data(), start, size_t(count) * kWordBytes);
    }
    return values;
  }

 private:
  const char* take(uint64_t bytes, const char* field);

  const char* _buffer;
  size_t _length;
  size_t _offset = 0;
};

}  // namespace kestrin::compression
