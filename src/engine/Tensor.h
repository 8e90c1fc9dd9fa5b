#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/IndexValueArrays.h"
#include "vector/VornBatch.h"
#include "vector/VornVector.h"

namespace kestrin::vorn {

class Tensor;
using TensorPtr = std::shared_ptr<Tensor>;

// The vectors one computation produces for a batch, one per sample. Tensors
// with a fixed number of non-zeros keep every sample in three flat row-major
// batch x nonzeros arrays (ids, activations, gradients), and each sample's
// vector is a view of its slice: one allocation per array per batch, the
// batch exportable as a matrix without copying, and the per-sample loops
// writing disjoint slices without locks. The arrays are sized once, since the
// views point into them, so a tensor is neither copied nor moved.
class Tensor {
 public:
  // Every entry starts at zero. With nonzeros >= dim the vectors are dense
  // (no id array); gradients only with `with_grad`.
  Tensor(size_t batch_size, size_t dim, size_t nonzeros, bool with_grad);

  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  // The bytes a tensor of these sizes allocates: its flat arrays, its rows'
  // vectors and itself; or util::arrayBytes' refusal naming `rows_name`,
  // the caller's name for the batch size.
  static uint64_t arrayBytes(size_t batch_size, size_t dim, size_t nonzeros, bool with_grad,
                             const std::string& rows_name);
  // Of arrayBytes, what the tensor itself takes whatever its rows: the
  // object and its shared pointer's control block.
  static uint64_t objectBytes();

  static TensorPtr dense(size_t batch_size, size_t dim);
  static TensorPtr sparse(size_t batch_size, size_t dim, size_t nonzeros);

  // Copies row-major batch x nonzeros arrays; `indices` must be given
  // exactly when the tensor is sparse, and every id must be below `dim`.
  static TensorPtr fromArray(const uint32_t* indices, const float* values, size_t batch_size,
                             size_t dim, size_t nonzeros, bool with_grad);

  // Sparse vectors of lengths `lens` over the moved-in arrays, which must hold
  // exactly the sum of the lengths, with ids below `dim`. No gradients.
  static TensorPtr ragged(std::vector<uint32_t> indices, std::vector<float> values,
                          const std::vector<size_t>& lens, size_t dim);

  // The batch's entries copied into flat storage; no gradients.
  static TensorPtr convertCopy(const VornBatch& batch, size_t dim);

  // Takes the batch's vectors over, leaving the batch empty (on success);
  // views are replaced by owning copies. The flat arrays stay empty.
  static TensorPtr convert(VornBatch&& batch, size_t dim);

  // A batch of one that owns the vector's entries. The caller's vector is
  // left empty even when the conversion fails.
  static TensorPtr convertVector(VornVector&& vector, size_t dim);

  size_t dim() const { return _dim; }

  // Empty when the vectors have lengths of their own.
  std::optional<size_t> nonzeros() const { return _nonzeros; }

  size_t batchSize() const { return _vectors.size(); }

  VornVector& getVector(size_t i) { return _vectors[i]; }
  const VornVector& getVector(size_t i) const { return _vectors[i]; }

  // The flat arrays, or null when absent or empty.
  const uint32_t* activeNeuronsPtr() const { return dataOrNull(_active_neurons); }
  const float* activationsPtr() const { return dataOrNull(_activations); }
  const float* gradientsPtr() const { return dataOrNull(_gradients); }

  // Whether a tensor with fixed nonzeros holds ids and gradients: a batch of
  // no rows holds empty arrays, which the pointers above cannot tell from
  // absent ones.
  bool hasActiveNeurons() const { return _nonzeros && *_nonzeros < _dim; }
  bool hasGradients() const { return _with_grad; }

  // Per sample, its best k entries by (activation, neuron id) in descending
  // order; a sample with m < k entries fills the last m of its k slots.
  IndexValueArrays topKIndexValuePairs(uint32_t k) const;

  // The bytes `topKIndexValuePairs(k)` allocates, which it refuses naming
  // "top_k" when the machine cannot give them: the k best of every row and
  // the ranking of one row at a time.
  uint64_t topKBytes(uint32_t k) const;

 private:
  // An empty tensor that the ragged and batch factories fill.
  explicit Tensor(size_t dim) : _dim(dim) {}

  template <class T>
  static const T* dataOrNull(const std::vector<T>& array) {
    return array.empty() ? nullptr : array.data();
  }

  size_t _dim;
  std::optional<size_t> _nonzeros;
  bool _with_grad = false;
  std::vector<VornVector> _vectors;
  std::vector<uint32_t> _active_neurons;
  std::vector<float> _activations;
  std::vector<float> _gradients;
};

}  // namespace kestrin::vorn
