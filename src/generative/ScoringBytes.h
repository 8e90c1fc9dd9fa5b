#pragma once

#include <cstdint>

#include "engine/Model.h"

namespace kestrin::vorn {

// Tallies of what a scoring pass takes. A tally too large to count stays at
// the largest count, which every memory check refuses.
uint64_t saturatingAdd(uint64_t a, uint64_t b);
uint64_t saturatingMultiply(uint64_t a, uint64_t b);

// The bytes that the model's tensors take for each row of an inference
// batch: every computation's activations and gradients over its whole
// dimension, since inference runs without sparsity.
uint64_t forwardBytesPerRow(const Model& model);

}  // namespace kestrin::vorn
