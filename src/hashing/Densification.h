#pragma once

#include <cstdint>

namespace kestrin::hashing {

// Marks a bin that no input reached.
inline constexpr uint32_t kEmptyBin = 0xFFFFFFFF;

// Gives every empty bin of `bins[0, n)` the value of another bin, found by a
// fixed sequence of at most 100 probes, or 0 when every probe meets an empty
// bin. Families that fill their bins in one pass over a sparse input call it
// before combining bins into table hashes. Allocates nothing.
void densifyHashes(uint32_t* bins, uint32_t n);

}  // namespace kestrin::hashing
