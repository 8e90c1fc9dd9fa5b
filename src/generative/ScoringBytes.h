#pragma once

#include <cstdint>

#include "engine/Model.h"

namespace kestrin::vorn {

// What the model's forward pass over `rows` rows allocates: every
// computation's tensor, with activations and gradients over its whole
// dimension (inference runs without sparsity), and the list of outputs.
uint64_t forwardBytes(const Model& model, uint64_t rows);

}  // namespace kestrin::vorn
