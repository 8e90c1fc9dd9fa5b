#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/ops/Op.h"
#include "engine/optimizers/Optimizer.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// Normalises each sample's vector to zero mean and unit variance over its
// entries (the active neurons of a sparse vector), then scales and shifts it
// per neuron by the learned `gamma` and `beta`. The output has the input's
// dimension and, for a sparse input, its active neurons.
class LayerNorm final : public Op, public std::enable_shared_from_this<LayerNorm> {
 public:
  // No parameters until the first `apply` sizes them to its input.
  static std::shared_ptr<LayerNorm> make();

  // `gamma` and `beta` copied from two arrays of `dim` floats.
  static std::shared_ptr<LayerNorm> make(const float* gamma, const float* beta, uint32_t dim);

  // Keeps the stored name; refuses gamma and beta of different lengths.
  static std::shared_ptr<LayerNorm> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final;

  // Recomputes the sample's statistics instead of keeping them from the
  // forward pass. The additions into the shared parameter gradients are
  // atomic, since samples on other threads add into the same entries.
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  void updateParameters(float learning_rate, uint32_t train_steps) final;

  // Makes both optimisers when one is missing or `replace_existing` is set,
  // and always zeroes the gradients.
  void initOptimizer(const std::shared_ptr<OptimizerFactory>& factory, bool replace_existing) final;

  uint64_t trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                             const TrainingBatch& batch) const final;

  uint32_t dim() const final { return static_cast<uint32_t>(_gamma.size()); }
  const std::vector<float>& gamma() const { return _gamma; }
  const std::vector<float>& beta() const { return _beta; }

  // Those of the input.
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final;

  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}

  // gamma, then beta.
  void holdTrainingState(bool hold) final { _training_state_held = hold; }

  std::vector<std::vector<float>*> gradients() final;
  std::vector<std::vector<float>*> parameters() final;

  ComputationPtr apply(const ComputationList& inputs) final;

  // The first application fixes the dimension (gamma 1, beta 0 per neuron);
  // later ones must match it, and then share the parameters. The first
  // refuses parameters the machine cannot give naming "dim".
  ComputationPtr apply(const ComputationPtr& input);

  // What a first application to an input of `dim` allocates: gamma, beta
  // and the computation.
  static uint64_t applicationBytes(uint64_t dim);

  // Optimiser state only when asked for and present for both parameters.
  ar::ArchivePtr toArchive(bool with_optimizer) final;

  // "LayerNorm(<op>): <input> -> <output>".
  void summary(std::ostream& output, const ComputationList& inputs,
               const Computation& computation) const final;

  // The legacy binary body, which is only ever read: the op's name, gamma,
  // beta, then an optional legacy optimiser record for each.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  // Draws the next default name, as the legacy loader's target does too.
  LayerNorm();
  LayerNorm(std::string name, std::vector<float> gamma, std::vector<float> beta);

  std::vector<float> _gamma;
  std::vector<float> _beta;
  std::vector<float> _gamma_grad;
  std::vector<float> _beta_grad;
  bool _training_state_held = false;
  std::unique_ptr<Optimizer> _gamma_optimizer;
  std::unique_ptr<Optimizer> _beta_optimizer;
};

}  // namespace kestrin::vorn
