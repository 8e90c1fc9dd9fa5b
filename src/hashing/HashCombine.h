#pragma once

#include <cstdint>

namespace kestrin::hashing {

// Mixes `value` into the running hash `hash`, in wrapping 32-bit arithmetic.
// Saved models depend on the exact constant and shifts: n-grams, pair-grams
// and MinHash table hashes are all built with it.
constexpr uint32_t combineHashes(uint32_t hash, uint32_t value) {
  return hash ^ (value + 0x9e3779b9 + (hash << 6) + (hash >> 2));
}

}  // namespace kestrin::hashing
