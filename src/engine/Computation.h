#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/Tensor.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

class Op;
class Computation;

using ComputationPtr = std::shared_ptr<Computation>;
using ComputationList = std::vector<ComputationPtr>;
using ComputationsByName = std::unordered_map<std::string, ComputationPtr>;

// One node of a model graph: an op applied to input computations, with the
// output tensor of the current batch and the name the model gives it. Every
// per-sample call goes to the op together with this node's own inputs and
// tensor, so an op shared by several computations works on the right data.
// Holding a computation holds its op and, through its inputs, the whole graph
// above it.
class Computation {
 public:
  // No check is made here: the op's `apply` has checked the inputs.
  static ComputationPtr make(std::shared_ptr<Op> op, ComputationList inputs);

  std::shared_ptr<Op> op() const { return _op; }
  const ComputationList& inputs() const { return _inputs; }
  const TensorPtr& tensor() const { return _tensor; }

  // Only the model adds inputs: the label of a layer that samples by label.
  void addInput(ComputationPtr input);

  uint32_t dim() const;
  std::optional<uint32_t> nonzeros(bool use_sparsity) const;

  void forward(uint32_t index_in_batch, bool training);
  // The op's inference over a range of samples, where it has one.
  bool forwardsRows() const;
  void forwardRows(uint32_t begin, uint32_t end);
  void backpropagate(uint32_t index_in_batch);
  void summary(std::ostream& output) const;

  // A new tensor for the batch, sparse when the op's non-zeros fall below
  // its dimension and sparsity is on.
  void allocate(uint32_t batch_size, bool use_sparsity);

  // The bytes of the tensor `allocate` would make for `batch_size` rows;
  // `rows_name` names the rows in a refusal of too many bytes to count.
  uint64_t allocationBytes(size_t batch_size, bool use_sparsity,
                           const std::string& rows_name) const;

  // What one sample's pass through the op allocates on its thread
  // (Op::sampleBytes).
  uint64_t sampleBytes(bool use_sparsity) const;

  // Installs a tensor made elsewhere (input and label batches), refusing one
  // whose dimension is not the op's.
  void setTensor(TensorPtr tensor);

  // Puts back a tensor (or none) that this computation held before.
  void restoreTensor(TensorPtr tensor) { _tensor = std::move(tensor); }

  const std::string& name() const;

  // A computation is named once, by the first model built over it.
  void setName(const std::string& name);

  std::vector<std::string> inputNames() const;

  // The legacy binary body: op, inputs, name. The tensor is not stored.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  Computation() = default;
  Computation(std::shared_ptr<Op> op, ComputationList inputs);

  // The row width `allocate` gives the tensor: the op's non-zeros when
  // sparse, else its dimension.
  uint32_t tensorNonzeros(bool use_sparsity) const;

  std::shared_ptr<Op> _op;
  ComputationList _inputs;
  TensorPtr _tensor;
  std::string _name;
};

}  // namespace kestrin::vorn
