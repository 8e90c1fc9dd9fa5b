#pragma once

#include "archive/BinaryArchives.h"

#include <cereal/types/memory.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

namespace kestrin::testing {

// The bytes of `object` written with the plain binary archive; for a
// shared_ptr to a polymorphic base, with its registered name and framing.
template <class T>
std::string binaryBytes(const T& object) {
  std::ostringstream stream;
  {
    ar::BinaryOutputArchive archive(stream);
    archive(object);
  }
  return stream.str();
}

// Reads a shared_ptr written by binaryBytes back through the checked reader.
template <class T>
std::shared_ptr<T> pointerFromBinaryBytes(const std::string& bytes) {
  std::istringstream stream(bytes);
  ar::BinaryInputArchive archive(stream);
  std::shared_ptr<T> object;
  archive(object);
  return object;
}

// Reads a value written by binaryBytes back through the checked reader.
template <class T>
T valueFromBinaryBytes(const std::string& bytes) {
  std::istringstream stream(bytes);
  ar::BinaryInputArchive archive(stream);
  T value;
  archive(value);
  return value;
}

// The little-endian bytes of a number, for spelling out expected archives.
template <class T>
std::string littleEndianBytes(T value) {
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Writes a shared_ptr with OutputArchive and reads it back with InputArchive,
// for the archive kinds (portable, for one) that have no helper above.
template <class OutputArchive, class InputArchive, class T>
std::shared_ptr<T> roundTrip(const std::shared_ptr<T>& object) {
  std::stringstream stream;
  {
    OutputArchive archive(stream);
    archive(object);
  }
  InputArchive archive(stream);
  std::shared_ptr<T> loaded;
  archive(loaded);
  return loaded;
}

}  // namespace kestrin::testing
