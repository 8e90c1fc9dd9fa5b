#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dataset/InMemoryDataset.h"
#include "engine/Model.h"
#include "vector/VornBatch.h"
#include "vector/VornVector.h"

// Turns the block pipeline's batches and vectors into the tensors a model
// takes. Every tensor is checked against its dimension as it is made.
namespace kestrin::vorn {

// One tensor list per batch index, holding tensor j from batch b of dataset j
// with dimension j. Without `copy` the batches are taken over and the
// datasets' batches are left empty. A tensor that fails its checks does not
// stop the others; one failure is rethrown after all were tried, and the
// batches taken over by then stay empty. Batches are converted in parallel.
std::vector<TensorList> convertDatasets(
    const std::vector<std::shared_ptr<dataset::InMemoryDataset>>& datasets,
    const std::vector<uint32_t>& dims, bool copy);

std::vector<TensorList> convertDataset(const std::shared_ptr<dataset::InMemoryDataset>& dataset,
                                       uint32_t dim, bool copy);

// Tensor i from batch i, taken over, with dimension i.
TensorList convertBatch(std::vector<VornBatch>&& batches, const std::vector<uint32_t>& dims);

// Tensor i of batch size 1 from a copy of vector i with dimension i.
TensorList convertVectors(const std::vector<VornVector>& vectors,
                          const std::vector<uint32_t>& dims);

}  // namespace kestrin::vorn
