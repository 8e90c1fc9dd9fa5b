#pragma once

#include <cstdint>

#include "engine/Model.h"

namespace kestrin::vorn {

// The bytes that the model's tensors take for each row of an inference
// batch: every computation's activations and gradients over its whole
// dimension, since inference runs without sparsity.
uint64_t forwardBytesPerRow(const Model& model);

}  // namespace kestrin::vorn
