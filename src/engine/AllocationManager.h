#pragma once

#include <cstdint>

#include "engine/Computation.h"

namespace kestrin::vorn {

// Sizes the tensors of a model's computations (inputs and labels excluded)
// for the current batch. Tensors are made only when the batch size or the
// sparsity flag changes and are reused from batch to batch otherwise, so
// training allocates nothing after its first batch.
class AllocationManager {
 public:
  AllocationManager() = default;

  // `computations` in execution order; nothing is allocated yet.
  explicit AllocationManager(ComputationList computations, bool use_sparsity = true)
      : _computations(std::move(computations)), _use_sparsity(use_sparsity) {}

  void reallocateIfNeeded(uint32_t batch_size, bool use_sparsity);

  // Allocates again with the stored batch size and sparsity flag, after an op
  // changed its number of non-zeros.
  void forceReallocation();

  // Takes the tensors as those of no batch, so that the next batch allocates
  // again whatever its size and sparsity flag.
  void forgetAllocation() {
    _batch_size = 0;
    _use_sparsity = true;
  }

  // Zeroes the gradients of one sample in every tensor allocated here.
  void resetGradients(uint32_t index_in_batch);

  // The batch size of the last allocation; 0 before the first.
  uint32_t batchSize() const { return _batch_size; }
  bool useSparsity() const { return _use_sparsity; }

 private:
  void allocate(uint32_t batch_size, bool use_sparsity);

  ComputationList _computations;
  uint32_t _batch_size = 0;
  bool _use_sparsity = true;
};

}  // namespace kestrin::vorn
