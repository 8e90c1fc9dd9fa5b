/*
 * Implements the graph node that binds an op to its inputs and to the tensor it fills. Calls for a
 * sample or a range of rows are passed to the op with this node's inputs and tensor, so the op
 * needs no record of which node it is serving. A tensor must be allocated or installed before the
 * passes run. Sizing and byte counting share one width rule, so an estimate matches what
 * allocation makes. Saving and loading cover the op, inputs and name, but not the tensor.
 */
#include "archive/BinaryArchives.h"

#include "engine/Computation.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <stdexcept>
#include <utility>

#include "engine/ops/Op.h"

namespace kestrin::vorn {

Computation::Computation(std::shared_ptr<Op> op, ComputationList inputs)
    : _op(std::move(op)), _inputs(std::move(inputs)) {}

ComputationPtr Computation::make(std::shared_ptr<Op> op, ComputationList inputs) {
  // The constructor is private, so std::make_shared could not reach it.
  return ComputationPtr(new Computation(std::move(op), std::move(inputs)));
}

void Computation::addInput(ComputationPtr input) { _inputs.push_back(std::move(input)); }

uint32_t Computation::dim() const { return _op->dim(); }

std::optional<uint32_t> Computation::nonzeros(bool use_sparsity) const {
  return _op->nonzeros(_inputs, use_sparsity);
}

void Computation::forward(uint32_t index_in_batch, bool training) {
  _op->forward(_inputs, _tensor, index_in_batch, training);
}

// Without a tensor the answer is false, because the op needs one to decide.
bool Computation::forwardsRows() const { return _tensor && _op->forwardsRows(_inputs, *_tensor); }

void Computation::forwardRows(uint32_t begin, uint32_t end) {
  _op->forwardRows(_inputs, _tensor, begin, end);
}

void Computation::backpropagate(uint32_t index_in_batch) {
  _op->backpropagate(_inputs, _tensor, index_in_batch);
}

void Computation::summary(std::ostream& output) const { _op->summary(output, _inputs, *this); }

// With dimension 1000 and 50 non-zeros the width is 50 when sparsity is on and 1000 when it is
// off. An op whose count is not yet known cannot be sized, so that case throws even for a dense
// tensor.
uint32_t Computation::tensorNonzeros(bool use_sparsity) const {
  uint32_t dim = _op->dim();
  std::optional<uint32_t> nonzeros = _op->nonzeros(_inputs, use_sparsity);
  if (!nonzeros) {
    throw std::runtime_error(
        "Cannot allocate tensor for computation with unknown number of "
        "nonzeros.");
  }
  return *nonzeros < dim && use_sparsity ? *nonzeros : dim;
}

void Computation::allocate(uint32_t batch_size, bool use_sparsity) {
  uint32_t dim = _op->dim();
  uint32_t nonzeros = tensorNonzeros(use_sparsity);
  // A width equal to the dimension means dense, so a sparse tensor is made only when it holds
  // fewer entries than a full row.
  if (nonzeros < dim) {
    _tensor = Tensor::sparse(batch_size, dim, nonzeros);
  } else {
    _tensor = Tensor::dense(batch_size, dim);
  }
}

uint64_t Computation::allocationBytes(size_t batch_size, bool use_sparsity,
                                      const std::string& rows_name) const {
  return Tensor::arrayBytes(batch_size, _op->dim(), tensorNonzeros(use_sparsity),
                            /* with_grad= */ true, rows_name);
}

uint64_t Computation::sampleBytes(bool use_sparsity) const {
  return _op->sampleBytes(_inputs, use_sparsity);
}

void Computation::setTensor(TensorPtr tensor) {
  // The op reads and writes by its own dimension, so a tensor of another width is refused before
  // it replaces the current one.
  if (tensor->dim() != _op->dim()) {
    throw std::invalid_argument("Cannot set tensor with dimension " +
                                std::to_string(tensor->dim()) + " to computation with output dim " +
                                std::to_string(_op->dim()) + ". Op: " + _op->name() +
                                " Computation: " + name());
  }
  _tensor = std::move(tensor);
}

const std::string& Computation::name() const {
  if (_name.empty()) {
    throw std::runtime_error("Attempted to access name of unnamed computation.");
  }
  return _name;
}

void Computation::setName(const std::string& name) {
  // An empty string marks a node without a name. A name read by load counts too, so such a node
  // cannot be named again.
  if (!_name.empty()) {
    throw std::runtime_error(
        "Computations should only be named by the model, and computations "
        "should not be reused between models.");
  }
  _name = name;
}

std::vector<std::string> Computation::inputNames() const {
  std::vector<std::string> names;
  names.reserve(_inputs.size());
  for (const auto& input : _inputs) {
    names.push_back(input->name());
  }
  return names;
}

template <class Archive>
void Computation::save(Archive& archive) const {
  archive(_op, _inputs, _name);
}

template <class Archive>
void Computation::load(Archive& archive) {
  // A stream naming this computation again as an input further down, a
  // cycle, is refused by the archive layer's pointer load.
  std::shared_ptr<Op> op;
  // The fields are read in the order save writes them: op, inputs, name. They go into locals
  // first, so a stream refused below leaves this node's members as they were.
  archive(op);
  ComputationList inputs(ar::loadCount(archive, sizeof(uint32_t)));
  for (auto& input : inputs) {
    archive(input);
  }
  std::string name;
  archive(name);

  if (!op) {
    throw std::runtime_error("Corrupt archive: a computation has no op.");
  }
  for (const auto& input : inputs) {
    if (!input) {
      throw std::runtime_error("Corrupt archive: a computation has a null input.");
    }
  }
  _op = std::move(op);
  _inputs = std::move(inputs);
  _name = std::move(name);
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(Computation)

}  // namespace kestrin::vorn
