#pragma once

#include <cstring>
#include <vector>

#include "compression/WireFormat.h"

namespace kestrin::compression {

// Sequential writes into memory the caller sized from serializedSize.
class WireWriter {
 public:
  explicit WireWriter(char* out) : _out(out) {}

  void writeWord(uint32_t word) { writeBytes(&word, kWordBytes); }

  // A count word followed by the elements.
  template <class T>
  void writeArray(const std::vector<T>& values) {
    static_assert(sizeof(T) == kWordBytes);
    writeWord(static_cast<uint32_t>(values.size()));
    writeBytes(values.data(), values.size() * kWordBytes);
  }

 private:
  void writeBytes(const void* data, size_t bytes) {
    if (bytes != 0) {
      std::memcpy(_out, data, bytes);
      _out += bytes;
    }
  }

  char* _out;
};

}  // namespace kestrin::compression
