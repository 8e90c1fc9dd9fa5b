#include "generative/ScoringBytes.h"

#include "engine/Tensor.h"
#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

uint64_t forwardBytes(const Model& model, uint64_t rows) {
  // A computation's tensor grows by its rows' arrays and vectors; the tensor
  // object itself is made once per pass.
  uint64_t per_row = 0;
  for (const ComputationPtr& computation : model.computationOrder()) {
    // One row cannot pass the tensor's own bound, so the name is never read.
    per_row += computation->allocationBytes(1, /* use_sparsity= */ false, "beam_width") -
               Tensor::objectBytes();
  }
  const uint64_t fixed = model.computationOrder().size() * Tensor::objectBytes() +
                         model.outputs().size() * sizeof(TensorPtr);
  return util::saturatingAdd(util::saturatingMultiply(rows, per_row), fixed);
}

}  // namespace kestrin::vorn
