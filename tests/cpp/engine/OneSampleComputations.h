/*
 * Lets a loss run on values chosen by the test: the builders wrap a batch of one in an input
 * computation through `holding`, and `gradientsOf` reads back what the loss wrote to sample 0.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "engine/Computation.h"
#include "engine/ops/Input.h"

// Computations holding one-sample tensors set by hand, for testing losses
// without a model.
namespace kestrin::vorn::testing {

inline ComputationPtr holding(TensorPtr tensor) {
  // `dim()` has to be read here, since the next line moves `tensor` away.
  auto computation = Input::make(tensor->dim());
  computation->setTensor(std::move(tensor));
  return computation;
}

// A one-sample output with gradients, dense when `ids` is empty.
inline ComputationPtr output(uint32_t dim, const std::vector<uint32_t>& ids,
                             const std::vector<float>& activations) {
  // With no ids, the non-zero count is `dim`, so `activations` must hold `dim` values.
  auto tensor = ids.empty() ? Tensor::fromArray(nullptr, activations.data(), 1, dim, dim,
                                                /* with_grad= */ true)
                            : Tensor::fromArray(ids.data(), activations.data(), 1, dim, ids.size(),
                                                /* with_grad= */ true);
  return holding(tensor);
}

inline ComputationPtr sparseLabels(uint32_t dim, const std::vector<uint32_t>& ids,
                                   const std::vector<float>& values) {
  return holding(Tensor::convertVector(VornVector::makeSparseVector(ids, values), dim));
}

inline ComputationPtr denseLabels(const std::vector<float>& values) {
  return holding(Tensor::convertVector(VornVector::makeDenseVector(values), values.size()));
}

// Needs a tensor with gradients, as `output` makes; a sparse one gives one value per active id.
inline std::vector<float> gradientsOf(const ComputationPtr& computation) {
  const VornVector& vector = computation->tensor()->getVector(0);
  return {vector.gradients, vector.gradients + vector.len};
}

}  // namespace kestrin::vorn::testing
