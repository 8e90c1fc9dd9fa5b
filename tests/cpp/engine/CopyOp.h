/*
 * Gives tests an op that copies a dense input to its output sample by sample and adds the output's
 * gradients back to the input's. It has no parameters, so the training hooks do nothing. Because
 * it reports its dimension as the number of non-zeros, a computation made from it can be
 * allocated, which a bare Input cannot.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "engine/ops/Op.h"

namespace kestrin::vorn::testing {

// The identity over one dense input, with a known number of non-zeros, so
// that ops which need their input's non-zeros can follow a model input.
class CopyOp final : public Op, public std::enable_shared_from_this<CopyOp> {
 public:
  // The constructor is private so that a shared_ptr owns every instance; without one,
  // shared_from_this in apply would throw.
  static std::shared_ptr<CopyOp> make(uint32_t dim) {
    return std::shared_ptr<CopyOp>(new CopyOp(dim));
  }

  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool) final {
    const VornVector& x = inputs.at(0)->tensor()->getVector(index_in_batch);
    std::copy_n(x.activations, x.len, output->getVector(index_in_batch).activations);
  }
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final {
    VornVector& x = inputs.at(0)->tensor()->getVector(index_in_batch);
    const VornVector& y = output->getVector(index_in_batch);
    // Adds rather than assigns, since other computations may have put gradients into the same
    // input. An input without gradients is left alone.
    for (uint32_t k = 0; x.hasGradients() && k < x.len; k++) {
      x.gradients[k] += y.gradients[k];
    }
  }
  void updateParameters(float, uint32_t) final {}
  void initOptimizer(const std::shared_ptr<OptimizerFactory>&, bool) final {}
  uint32_t dim() const final { return _dim; }
  std::optional<uint32_t> nonzeros(const ComputationList&, bool) const final { return _dim; }
  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}
  std::vector<std::vector<float>*> gradients() final { return {}; }
  std::vector<std::vector<float>*> parameters() final { return {}; }
  ComputationPtr apply(const ComputationList& inputs) final {
    return Computation::make(shared_from_this(), inputs);
  }
  ar::ArchivePtr toArchive(bool) final { return baseArchive(); }
  void summary(std::ostream& output, const ComputationList&,
               const Computation& computation) const final {
    output << "Copy -> " << computation.name();
  }

 private:
  explicit CopyOp(uint32_t dim) : _dim(dim) {}

  uint32_t _dim;
};

}  // namespace kestrin::vorn::testing
