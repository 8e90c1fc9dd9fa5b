#pragma once

#include <cstdint>

#include "engine/Model.h"

namespace kestrin::vorn {

// Tallies of what a scoring pass takes. A tally too large to count stays at
// the largest count, which every memory check refuses.
uint64_t saturatingAdd(uint64_t a, uint64_t b);
uint64_t saturatingMultiply(uint64_t a, uint64_t b);

// What the model's forward pass over `rows` rows allocates: every
// computation's tensor, with activations and gradients over its whole
// dimension (inference runs without sparsity), and the list of outputs.
uint64_t forwardBytes(const Model& model, uint64_t rows);

}  // namespace kestrin::vorn
