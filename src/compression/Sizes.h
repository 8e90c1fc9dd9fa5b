#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrin::compression {

// trunc(count × density), the product taken in single precision as the
// compressed layouts have always sized themselves. A negative or NaN density,
// or one whose product a uint32 cannot hold, is refused with
// std::invalid_argument instead of being converted with undefined results.
uint32_t scaledCount(uint32_t count, float density);

// The number of dense entries, which the buffers store as a uint32.
uint32_t denseSize(size_t size);

}  // namespace kestrin::compression
