#pragma once

#include <memory>
#include <vector>

#include "python/dictionaries/OpConverter.h"

namespace kestrin::vorn::python {

// One converter of each kind, in the order model conversion asks them:
// FullyConnected, Embedding, RobeZ, LayerNorm, Concatenate, Tanh. Made on
// first use and never changed.
const std::vector<std::shared_ptr<OpConverter>>& opConverters();

}  // namespace kestrin::vorn::python
