/*
 * Converts entry counts to the 32-bit sizes of compressed vectors, throwing where a result would
 * not fit.
 */
#include "compression/Sizes.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace kestrin::compression {

uint32_t scaledCount(uint32_t count, float density) {
  float product = static_cast<float>(count) * density;
  // 2^32 is exact in single precision; every float below it truncates into range.
  if (!(density >= 0.0f && product < 4294967296.0f)) {
    throw std::invalid_argument(fmt::format(
        "Invalid compression_density {}: {} entries times the density must lie between 0 "
        "and 4294967295.",
        density, count));
  }
  return static_cast<uint32_t>(product);
}

uint32_t denseSize(size_t size) {
  if (size > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(fmt::format(
        "Cannot compress {} values: a compressed vector holds at most 4294967295.", size));
  }
  return static_cast<uint32_t>(size);
}

}  // namespace kestrin::compression
