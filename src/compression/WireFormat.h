#pragma once

// The packed little-endian layout that compressed vectors travel in between
// worker processes: 32-bit words, no padding, the scheme tag first.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace kestrin::compression {

static_assert(std::endian::native == std::endian::little,
              "compressed buffers are written in native byte order");

enum SchemeTag : uint32_t { kDragonTag = 0, kCountSketchTag = 1 };

constexpr size_t kWordBytes = 4;

// Narrows a buffer length computed in 64 bits to the 32-bit size that the
// format's users work with; longer buffers are refused with std::length_error.
uint32_t checkedBufferSize(uint64_t bytes);

}  // namespace kestrin::compression
