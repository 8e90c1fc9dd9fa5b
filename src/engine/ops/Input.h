#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/ops/Op.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// The placeholder behind every model input and label: a computation of fixed
// dimension whose tensor is assigned from outside for each batch. The model
// never runs it, so its computing operations throw as a guard against misuse.
// Other code recognises an input by a dynamic cast to this class.
class Input final : public Op, public std::enable_shared_from_this<Input> {
 public:
  // The computation standing for a new Input op, with no inputs, no tensor
  // and no name yet. Every dimension is accepted.
  static ComputationPtr make(uint32_t dim);

  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;
  void updateParameters(float learning_rate, uint32_t train_steps) final;
  void initOptimizer(const std::shared_ptr<OptimizerFactory>& factory, bool replace_existing) final;

  uint32_t dim() const final { return _dim; }

  // The stored value, whatever the arguments; empty unless read from a
  // legacy body that held one.
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final {
    return _nonzeros;
  }

  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}

  std::vector<std::vector<float>*> gradients() final { return {}; }
  std::vector<std::vector<float>*> parameters() final { return {}; }

  ComputationPtr apply(const ComputationList& inputs) final;

  // Models store inputs as name and dimension instead.
  ar::ArchivePtr toArchive(bool with_optimizer) final;

  // "Input -> <name> [dim=<dim>]".
  void summary(std::ostream& output, const ComputationList& inputs,
               const Computation& computation) const final;

  // The legacy binary body: the op's name, `dim`, then `nonzeros` as an
  // optional (a flag byte of 1 when absent). Declared as a pair, like the
  // op's share, so that the op's inherited pair is hidden.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  // The legacy loader's target: named "unnamed-op", drawing no number.
  Input() = default;
  Input(uint32_t dim, std::optional<uint32_t> nonzeros);

  uint32_t _dim = 0;
  std::optional<uint32_t> _nonzeros;
};

}  // namespace kestrin::vorn
