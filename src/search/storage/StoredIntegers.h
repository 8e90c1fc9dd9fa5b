#pragma once

#include <bit>
#include <cstring>
#include <string>
#include <string_view>

// Integers as the bytes the stores keep them in: little-endian, as this
// platform holds them.
namespace kestrin::search::storage {

static_assert(std::endian::native == std::endian::little);

template <class T>
std::string encode(T value) {
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Reads the first sizeof(T) bytes, which the caller has checked are there.
template <class T>
T decode(std::string_view bytes) {
  T value;
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

}  // namespace kestrin::search::storage
