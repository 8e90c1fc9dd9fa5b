#pragma once

#include <cstdint>

namespace kestrin::hashing {

// MurmurHash3, x86 32-bit variant, of `length` bytes at `key`. The result is
// the same on every machine: ids are hashed by passing their little-endian
// bytes, strings by passing their bytes.
uint32_t MurmurHash(const void* key, uint32_t length, uint32_t seed);

}  // namespace kestrin::hashing
