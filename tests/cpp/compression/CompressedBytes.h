#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "compression/CompressedVector.h"

namespace kestrin::testing {

// The serialized buffer of a compressed vector.
inline std::string compressedBytes(const compression::CompressedVector<float>& vector) {
  std::string bytes(vector.serializedSize(), '\0');
  vector.serialize(bytes.data());
  return bytes;
}

// Hand-written buffers: the words in little-endian byte order.
inline std::string wordBytes(const std::vector<uint32_t>& words) {
  std::string bytes(words.size() * 4, '\0');
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

}  // namespace kestrin::testing
