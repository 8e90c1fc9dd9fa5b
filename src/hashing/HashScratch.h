#pragma once

#include <cstdint>

namespace kestrin::hashing {

// Working arrays of one hashing call. Every thread keeps its own pair and
// reuses it, so the sparse layers, which hash each sample of every batch,
// allocate nothing once the arrays have grown to the largest family in use.
// Both return at least `size` entries holding whatever an earlier call left;
// a caller must be done with them before it hashes again on the same thread.
uint32_t* scratchBins(uint32_t size);
float* scratchScores(uint32_t size);

}  // namespace kestrin::hashing
