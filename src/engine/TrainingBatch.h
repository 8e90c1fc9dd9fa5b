#pragma once

#include <cstdint>
#include <vector>

namespace kestrin::vorn {

// What one training batch gives an op, summed over the op's computations,
// for the memory check of a first training step: its samples and the
// entries (ids or values) of their first inputs and of their outputs.
struct TrainingBatch {
  uint64_t samples = 0;
  uint64_t input_entries = 0;
  uint64_t output_entries = 0;
  // Whether some first input is sparse, so that its entries carry ids.
  bool sparse_inputs = false;
};

// The bytes `values.assign(size, 0)` allocates: a new array unless the old
// one has room. Optimiser set-up zeroes the gradients so.
inline uint64_t assignBytes(const std::vector<float>& values, uint64_t size) {
  return values.capacity() < size ? size * sizeof(float) : 0;
}

}  // namespace kestrin::vorn
