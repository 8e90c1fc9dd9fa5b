/*
 * Adds two floats per neuron and one vector header per computation: dimension 100 gives 800 bytes
 * plus the header.
 */
#include "generative/ForwardBytes.h"

#include "vector/VornVector.h"

namespace kestrin::vorn {

uint64_t forwardBytesPerRow(const Model& model) {
  uint64_t bytes = 0;
  for (const ComputationPtr& computation : model.computationOrder()) {
    bytes += uint64_t{computation->dim()} * 2 * sizeof(float) + sizeof(VornVector);
  }
  return bytes;
}

}  // namespace kestrin::vorn
