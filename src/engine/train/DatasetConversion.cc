/*
 * Converts block-pipeline batches and vectors to model tensors, pairing each source with the
 * dimension at its position. Data sets are turned from one list per data set into one tensor list
 * per batch index, in parallel; the batch and vector forms run in order and stop at the first
 * failure.
 */
#include "engine/train/DatasetConversion.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "utils/ParallelLoop.h"

namespace kestrin::vorn {

namespace {

// Needs a non-empty list, as `front()` is read without a check; `convertDatasets` returns early
// for an empty one. All pointers are tested before the first is dereferenced.
size_t commonBatchCount(const std::vector<std::shared_ptr<dataset::InMemoryDataset>>& datasets) {
  for (const auto& dataset : datasets) {
    if (!dataset) {
      throw std::invalid_argument("Cannot convert a null dataset.");
    }
  }
  size_t num_batches = datasets.front()->numBatches();
  for (const auto& dataset : datasets) {
    if (dataset->numBatches() != num_batches) {
      throw std::invalid_argument(
          "Expected all datasets to have the same number of batches for "
          "conversion.");
    }
  }
  return num_batches;
}

}  // namespace

std::vector<TensorList> convertDatasets(
    const std::vector<std::shared_ptr<dataset::InMemoryDataset>>& datasets,
    const std::vector<uint32_t>& dims, bool copy) {
  // Comes before the dimension check, so an empty list gives an empty result whatever `dims`
  // holds.
  if (datasets.empty()) {
    return {};
  }
  if (dims.size() != datasets.size()) {
    throw std::invalid_argument(
        "Expected number of dimensions to match the number of datasets, but "
        "found " +
        std::to_string(dims.size()) + " dims and " + std::to_string(datasets.size()) +
        " datasets.");
  }

  // Two data sets of three batches each give three lists of two tensors.
  std::vector<TensorList> batches(commonBatchCount(datasets));
  // Each tensor fails on its own: the other datasets of a failed batch index
  // are still converted (and, without `copy`, taken over).
  parallel::ErrorCapture errors(parallel::ErrorCapture::Keep::Last);
  // Each index `b` has its own list, so the appends need no lock, and the inner loop keeps the
  // tensors in data set order. A failed tensor would shift those after it, but the rethrow below
  // discards the lists.
  parallel::forEach(batches.size(), [&](size_t b) {
    for (size_t j = 0; j < datasets.size(); j++) {
      errors.run([&] {
        VornBatch& batch = datasets[j]->batches()[b];
        batches[b].push_back(copy ? Tensor::convertCopy(batch, dims[j])
                                  : Tensor::convert(std::move(batch), dims[j]));
      });
    }
  });
  errors.rethrowIfAny();
  return batches;
}

std::vector<TensorList> convertDataset(const std::shared_ptr<dataset::InMemoryDataset>& dataset,
                                       uint32_t dim, bool copy) {
  return convertDatasets({dataset}, {dim}, copy);
}

TensorList convertBatch(std::vector<VornBatch>&& batches, const std::vector<uint32_t>& dims) {
  // Checked before anything is moved, so a mismatch leaves the caller's batches whole.
  if (batches.size() != dims.size()) {
    throw std::invalid_argument("Expected number of dimensions to match the number of batches.");
  }
  TensorList tensors;
  tensors.reserve(batches.size());
  for (size_t i = 0; i < batches.size(); i++) {
    tensors.push_back(Tensor::convert(std::move(batches[i]), dims[i]));
  }
  return tensors;
}

TensorList convertVectors(const std::vector<VornVector>& vectors,
                          const std::vector<uint32_t>& dims) {
  if (vectors.size() != dims.size()) {
    throw std::invalid_argument("Expected number of dimensions to match the number of vectors.");
  }
  TensorList tensors;
  tensors.reserve(vectors.size());
  for (size_t i = 0; i < vectors.size(); i++) {
    // The explicit copy gives `convertVector` a temporary to consume and leaves the caller's
    // vector as it was.
    tensors.push_back(Tensor::convertVector(VornVector(vectors[i]), dims[i]));
  }
  return tensors;
}

}  // namespace kestrin::vorn
