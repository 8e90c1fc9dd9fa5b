#include "engine/AllocationManager.h"

namespace kestrin::vorn {

void AllocationManager::reallocateIfNeeded(uint32_t batch_size, bool use_sparsity) {
  if (batch_size == _batch_size && use_sparsity == _use_sparsity) {
    return;
  }
  allocate(batch_size, use_sparsity);
}

void AllocationManager::forceReallocation() { allocate(_batch_size, _use_sparsity); }

void AllocationManager::resetGradients(uint32_t index_in_batch) {
  for (const ComputationPtr& computation : _computations) {
    computation->tensor()->getVector(index_in_batch).zeroOutGradients();
  }
}

void AllocationManager::allocate(uint32_t batch_size, bool use_sparsity) {
  // A failure part of the way leaves tensors of mixed sizes: until all are
  // made, the stored state is that of no batch, so the next batch allocates
  // again and no sample loop runs over the mixed tensors.
  _batch_size = 0;
  _use_sparsity = true;
  for (const ComputationPtr& computation : _computations) {
    computation->allocate(batch_size, use_sparsity);
  }
  _batch_size = batch_size;
  _use_sparsity = use_sparsity;
}

}  // namespace kestrin::vorn
