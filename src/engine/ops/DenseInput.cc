/*
 * Fetches one sample's vector from the first input and throws unless it is dense, so callers can
 * use a neuron's id as its position.
 */
#include "engine/ops/DenseInput.h"

#include <stdexcept>
#include <string>

namespace kestrin::vorn {

VornVector& denseInputVector(const ComputationList& inputs, uint32_t index_in_batch,
                             const char* op_label) {
  VornVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  if (!input.isDense()) {
    throw std::invalid_argument(std::string(op_label) + " expects a dense input.");
  }
  return input;
}

}  // namespace kestrin::vorn
