/*
 * Steps through a buffer by way of take, which checks each request against the bytes left before
 * advancing the offset.
 */
#include "compression/WireReader.h"

#include <fmt/format.h>

#include <stdexcept>

namespace kestrin::compression {

uint32_t WireReader::readWord(const char* field) {
  uint32_t word;
  // Copied bytewise because the buffer pointer need not be aligned for a uint32_t.
  std::memcpy(&word, take(kWordBytes, field), kWordBytes);
  return word;
}

void WireReader::expectWord(uint32_t expected, const char* field) {
  size_t offset = _offset;
  uint32_t word = readWord(field);
  if (word != expected) {
    throw std::invalid_argument(
        fmt::format("Compressed vector buffer holds {} as its {} at offset {}; expected {}.", word,
                    field, offset, expected));
  }
}

const char* WireReader::take(uint64_t bytes, const char* field) {
  // The offset never passes the length, so this subtraction cannot wrap, whereas adding bytes to
  // the offset might.
  if (bytes > _length - _offset) {
    throw std::invalid_argument(
        fmt::format("Compressed vector buffer of {} bytes ends inside its {}: {} bytes needed at "
                    "offset {}.",
                    _length, field, bytes, _offset));
  }
  const char* start = _buffer + _offset;
  _offset += bytes;
  return start;
}

}  // namespace kestrin::compression
