/*
 * Builds the storage behind one batch and ranks its entries. The public constructor sizes zeroed
 * flat arrays and lays one equal view per row over them; dense(), sparse() and fromArray() start
 * from it. ragged() and convertCopy() fill the flat arrays themselves and then lay views of
 * differing lengths, while convert() keeps the batch's own vectors and uses no flat array.
 * Wherever views are used, the arrays must have their final size first, since growing one later
 * would leave the views dangling.
 */
#include "engine/Tensor.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/ObjectBytes.h"
#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

namespace {

constexpr size_t kMaxVectorLength = std::numeric_limits<uint32_t>::max();

// The entries of the flat arrays. A vector's length is 32 bits wide, and a
// wrapped product would size the arrays below what the views cover.
size_t flatSize(size_t batch_size, size_t nonzeros) {
  if (nonzeros > kMaxVectorLength) {
    throw std::invalid_argument("Cannot allocate tensor with " + std::to_string(nonzeros) +
                                " nonzeros: a vector holds at most " +
                                std::to_string(kMaxVectorLength) + " entries.");
  }
  // Divides rather than multiplies, so the test itself cannot wrap. `nonzeros` must not be 0 here;
  // the constructor refuses that before calling.
  if (batch_size > std::numeric_limits<size_t>::max() / nonzeros) {
    throw std::invalid_argument("Cannot allocate tensor of batch size " +
                                std::to_string(batch_size) + " with " + std::to_string(nonzeros) +
                                " nonzeros.");
  }
  return batch_size * nonzeros;
}

void checkIndex(uint32_t index, size_t dim) {
  if (index >= dim) {
    throw std::invalid_argument("Invalid index " + std::to_string(index) +
                                " for tensor with dimension " + std::to_string(dim) + ".");
  }
}

// Null tells a vector that it has no such array, as with the ids of a dense tensor. An offset
// equal to the array's size is allowed, which happens when the last rows have length 0.
template <class T>
T* offsetOrNull(std::vector<T>& array, size_t offset) {
  return array.empty() ? nullptr : array.data() + offset;
}

// Refuses a batch that cannot become one tensor of dimension `dim`; returns
// whether its vectors are dense.
bool validateBatch(const VornBatch& batch, size_t dim) {
  if (batch.vectors.empty()) {
    throw std::invalid_argument("Cannot convert empty batch to tensor.");
  }
  // The first vector decides for the whole batch, which is why an empty batch is refused before
  // this.
  bool dense = batch.vectors.front().isDense();
  for (const VornVector& vector : batch.vectors) {
    if (vector.isDense() != dense) {
      throw std::invalid_argument(
          "All vectors in batch must have same sparsity to convert to tensor.");
    }
    if (vector.hasGradients()) {
      throw std::invalid_argument("Cannot convert vector with gradients to tensor.");
    }
    if (dense) {
      if (vector.len != dim) {
        throw std::invalid_argument(
            "All dense vectors must have the same length to convert to "
            "tensor.");
      }
      // Dense vectors hold no ids, so the range check below is for sparse ones only.
      continue;
    }
    for (uint32_t i = 0; i < vector.len; i++) {
      if (vector.active_neurons[i] >= dim) {
        throw std::invalid_argument("Found sparse index " +
                                    std::to_string(vector.active_neurons[i]) +
                                    " that exceeded dimension " + std::to_string(dim) + ".");
      }
    }
  }
  return dense;
}

}  // namespace

Tensor::Tensor(size_t batch_size, size_t dim, size_t nonzeros, bool with_grad)
    : _dim(dim), _nonzeros(nonzeros), _with_grad(with_grad) {
  if (nonzeros == 0) {
    throw std::invalid_argument("Cannot allocate tensor with 0 nonzeros.");
  }
  size_t entries = flatSize(batch_size, nonzeros);
  bool sparse = nonzeros < dim;
  // The figure is already in bytes, hence the element size of 1. It is checked before the first
  // resize, so a refused size allocates none of the arrays.
  util::checkedArrayBytes({arrayBytes(batch_size, dim, nonzeros, with_grad, "batch_size")}, 1,
                          "batch_size");
  if (sparse) {
    _active_neurons.resize(entries);
  }
  _activations.resize(entries);
  if (with_grad) {
    _gradients.resize(entries);
  }
  // Row i starts at i * nonzeros: with batch size 2 and 3 nonzeros the arrays hold 6 entries, and
  // the rows start at 0 and 3.
  _vectors.reserve(batch_size);
  for (size_t i = 0; i < batch_size; i++) {
    size_t offset = i * nonzeros;
    _vectors.emplace_back(offsetOrNull(_active_neurons, offset), offsetOrNull(_activations, offset),
                          offsetOrNull(_gradients, offset), static_cast<uint32_t>(nonzeros));
  }
}

// A batch size times an op's width: activations, gradients and, for a
// sparse tensor, neuron ids.
uint64_t Tensor::arrayBytes(size_t batch_size, size_t dim, size_t nonzeros, bool with_grad,
                            const std::string& rows_name) {
  // Ids and floats are both 4 bytes wide, so one element size serves all the arrays. A batch of 2
  // with dim 10, 3 nonzeros and gradients has 3 arrays of 6 entries, 72 bytes, plus two vectors
  // and the object.
  const uint64_t arrays = 1 + (nonzeros < dim ? 1 : 0) + (with_grad ? 1 : 0);
  return util::arrayBytes({batch_size, nonzeros, arrays}, sizeof(float), rows_name) +
         util::arrayBytes({batch_size}, sizeof(VornVector), rows_name) + objectBytes();
}

uint64_t Tensor::objectBytes() { return sharedObjectBytes<Tensor>(); }

TensorPtr Tensor::dense(size_t batch_size, size_t dim) {
  return std::make_shared<Tensor>(batch_size, dim, dim, /* with_grad= */ true);
}

TensorPtr Tensor::sparse(size_t batch_size, size_t dim, size_t nonzeros) {
  return std::make_shared<Tensor>(batch_size, dim, nonzeros,
                                  /* with_grad= */ true);
}

TensorPtr Tensor::fromArray(const uint32_t* indices, const float* values, size_t batch_size,
                            size_t dim, size_t nonzeros, bool with_grad) {
  auto tensor = std::make_shared<Tensor>(batch_size, dim, nonzeros, with_grad);
  bool sparse = nonzeros < dim;
  if (indices == nullptr && sparse) {
    throw std::invalid_argument(
        "Must specify tensor indices if nonzeros is less than the last "
        "dimension.");
  }
  if (indices != nullptr && !sparse) {
    throw std::invalid_argument("Cannot specify indices for a dense tensor.");
  }
  // This is batch_size * nonzeros. The caller's arrays must hold at least that many entries, which
  // cannot be checked through bare pointers.
  size_t entries = tensor->_activations.size();
  if (sparse) {
    for (size_t i = 0; i < entries; i++) {
      checkIndex(indices[i], dim);
      tensor->_active_neurons[i] = indices[i];
    }
  }
  std::copy_n(values, entries, tensor->_activations.begin());
  return tensor;
}

TensorPtr Tensor::ragged(std::vector<uint32_t> indices, std::vector<float> values,
                         const std::vector<size_t>& lens, size_t dim) {
  // Summed against what is left, so that no sum of lengths can wrap.
  size_t covered = 0;
  // While `fits` holds, `covered` is at most the number of indices, so the subtraction below
  // cannot go under zero. For 5 indices, lengths {2, 0, 3} cover 2, 2 and 5 and pass; {2, 4} fails
  // at 4, as only 3 are left.
  bool fits = indices.size() == values.size();
  for (size_t i = 0; fits && i < lens.size(); i++) {
    fits = lens[i] <= kMaxVectorLength && lens[i] <= indices.size() - covered;
    covered += lens[i];
  }
  if (!fits || covered != indices.size()) {
    throw std::invalid_argument(
        "The lengths of a ragged tensor must sum to its number of indices and "
        "of values, but received " +
        std::to_string(lens.size()) + " lengths, " + std::to_string(indices.size()) +
        " indices and " + std::to_string(values.size()) + " values.");
  }
  for (uint32_t index : indices) {
    checkIndex(index, dim);
  }

  std::shared_ptr<Tensor> tensor(new Tensor(dim));
  tensor->_active_neurons = std::move(indices);
  tensor->_activations = std::move(values);
  tensor->_vectors.reserve(lens.size());
  size_t offset = 0;
  for (size_t len : lens) {
    tensor->_vectors.emplace_back(offsetOrNull(tensor->_active_neurons, offset),
                                  offsetOrNull(tensor->_activations, offset), nullptr,
                                  static_cast<uint32_t>(len));
    offset += len;
  }
  return tensor;
}

// Works in two passes, first appending all entries and then laying the views with the same running
// offsets. _nonzeros stays unset even if the vectors happen to have equal lengths.
TensorPtr Tensor::convertCopy(const VornBatch& batch, size_t dim) {
  bool dense = validateBatch(batch, dim);
  size_t total = 0;
  for (const VornVector& vector : batch.vectors) {
    total += vector.len;
  }

  std::shared_ptr<Tensor> tensor(new Tensor(dim));
  tensor->_activations.reserve(total);
  if (!dense) {
    tensor->_active_neurons.reserve(total);
  }
  for (const VornVector& vector : batch.vectors) {
    if (!dense) {
      tensor->_active_neurons.insert(tensor->_active_neurons.end(), vector.active_neurons,
                                     vector.active_neurons + vector.len);
    }
    tensor->_activations.insert(tensor->_activations.end(), vector.activations,
                                vector.activations + vector.len);
  }
  tensor->_vectors.reserve(batch.vectors.size());
  size_t offset = 0;
  for (const VornVector& vector : batch.vectors) {
    tensor->_vectors.emplace_back(offsetOrNull(tensor->_active_neurons, offset),
                                  offsetOrNull(tensor->_activations, offset), nullptr, vector.len);
    offset += vector.len;
  }
  return tensor;
}

TensorPtr Tensor::convert(VornBatch&& batch, size_t dim) {
  // Checked before anything is moved, so a refused batch keeps its vectors.
  validateBatch(batch, dim);
  std::shared_ptr<Tensor> tensor(new Tensor(dim));
  tensor->_vectors = std::move(batch.vectors);
  batch.vectors.clear();
  // A view points into memory that belongs to someone else and could be freed while the tensor
  // lives, so it is exchanged for a copy. Vectors that own their memory are kept without copying.
  for (VornVector& vector : tensor->_vectors) {
    if (!vector.owns_memory) {
      vector = VornVector(vector);
    }
  }
  return tensor;
}

TensorPtr Tensor::convertVector(VornVector&& vector, size_t dim) {
  std::vector<VornVector> vectors;
  vectors.push_back(std::move(vector));
  return convert(VornBatch(std::move(vectors)), dim);
}

// Counts both result arrays at full size, k slots for every row, but only one heap, for the
// longest row. With k = 5 and a longest row of 3 entries, the heap is counted as 2 * 3 pairs.
uint64_t Tensor::topKBytes(uint32_t k) const {
  uint64_t longest = 0;
  for (const VornVector& vector : _vectors) {
    longest = std::max<uint64_t>(longest, vector.len);
  }
  // A row's heap holds at most k of its entries, in an array that may grow
  // to twice what it holds.
  return util::arrayBytes({batchSize(), k}, sizeof(uint32_t) + sizeof(float), "top_k") +
         2 * std::min<uint64_t>(k, longest) * sizeof(std::pair<float, uint32_t>);
}

IndexValueArrays Tensor::topKIndexValuePairs(uint32_t k) const {
  size_t row_size = k;
  util::checkedArrayBytes({topKBytes(k)}, 1, "top_k");
  IndexValueArrays top_k{std::vector<uint32_t>(batchSize() * row_size, 0),
                         std::vector<float>(batchSize() * row_size, 0.0F)};
  for (size_t b = 0; b < batchSize(); b++) {
    TopKActivationsQueue best = _vectors[b].topKNeurons(k);
    // The heap yields its weakest entry first, so the row fills from its end.
    size_t slot = (b + 1) * row_size;
    // With k = 3, row 1 starts at slot 6 and fills 5, 4, 3 from weakest to best. If it has only 2
    // entries, slot 3 keeps its initial zeros, which look the same as a real entry with id 0 and
    // value 0.
    while (!best.empty()) {
      slot--;
      top_k.indices[slot] = best.top().second;
      top_k.values[slot] = best.top().first;
      best.pop();
    }
  }
  return top_k;
}

}  // namespace kestrin::vorn
