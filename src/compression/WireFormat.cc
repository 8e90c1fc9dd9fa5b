/*
 * Guards the narrowing of a 64-bit byte count to 32 bits, throwing instead of letting a large
 * length wrap to a small one.
 */
#include "compression/WireFormat.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace kestrin::compression {

uint32_t checkedBufferSize(uint64_t bytes) {
  if (bytes > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error(fmt::format(
        "A compressed vector of {} bytes exceeds the 4 GiB limit of its buffer.", bytes));
  }
  return static_cast<uint32_t>(bytes);
}

}  // namespace kestrin::compression
