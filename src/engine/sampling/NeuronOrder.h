#pragma once

#include <cstdint>
#include <vector>

namespace kestrin::vorn {

// Mixes the bits of a key into a start position of a shuffled neuron list,
// so that a sample's own values (a hash, an activation's bits) choose its
// run of top-up neurons without drawing from a shared generator. 0 maps to 0.
constexpr uint32_t mixStart(uint32_t x) {
  x = (x ^ (x >> 16)) * 0x45d9f3bU;
  x = (x ^ (x >> 16)) * 0x45d9f3bU;
  return x ^ (x >> 16);
}

// 0 .. dim - 1 shuffled by a generator seeded with one process-wide seed.
std::vector<uint32_t> shuffledNeurons(uint32_t dim);

// Refuses, as a corrupt archive, a stored neuron list holding an id that is
// not below the list's length.
void checkStoredNeurons(const std::vector<uint32_t>& neurons);

}  // namespace kestrin::vorn
