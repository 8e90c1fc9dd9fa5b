#pragma once

#include <cstdint>

namespace kestrin::mach {

// The share of active neurons for a sampled output layer of `dim` neurons:
// dense below 450, falling in steps to 0.005 from 20000 on.
float autotuneSparsity(uint64_t dim);

}  // namespace kestrin::mach
