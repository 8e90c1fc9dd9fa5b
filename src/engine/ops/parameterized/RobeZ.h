#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/layers/EmbeddingLayer.h"
#include "engine/ops/Op.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// Places a hashed compressed embedding (EmbeddingLayer) in a model: sparse
// token ids in, the layer's dense reduction out. Every slot forwards to the
// layer. `duplicateWithNewReduction` makes a second op that trains the same
// block under another reduction.
class RobeZ final : public Op, public std::enable_shared_from_this<RobeZ> {
 public:
  static std::shared_ptr<RobeZ> make(uint64_t num_embedding_lookups, uint64_t lookup_size,
                                     uint64_t log_embedding_block_size,
                                     const std::string& reduction,
                                     std::optional<uint64_t> num_tokens_per_input,
                                     uint64_t update_chunk_size, uint32_t seed);

  // Keeps the stored name.
  static std::shared_ptr<RobeZ> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final;

  // The input receives no gradient.
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  void updateParameters(float learning_rate, uint32_t train_steps) final;

  void initOptimizer(const std::shared_ptr<OptimizerFactory>& factory, bool replace_existing) final;

  uint64_t trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                             const TrainingBatch& batch) const final;

  uint32_t dim() const final { return static_cast<uint32_t>(_kernel->totalEmbeddingDim()); }

  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final {
    return dim();
  }

  void disableSparseParameterUpdates() final { _kernel->setDisableSparseParameterUpdates(true); }
  void enableSparseParameterUpdates() final { _kernel->setDisableSparseParameterUpdates(false); }

  void clearGradients() final { _kernel->clearGradients(); }
  // Tokens take no gradient, so a held back-propagation has nothing to do.
  void holdTrainingState(bool hold) final { _training_state_held = hold; }

  std::vector<std::vector<float>*> gradients() final { return {&_kernel->gradients()}; }
  std::vector<std::vector<float>*> parameters() final { return {&_kernel->embeddingBlock()}; }

  // One input of any dimension, which must deliver sparse vectors.
  ComputationPtr apply(const ComputationList& inputs) final;
  ComputationPtr apply(const ComputationPtr& input);

  // A new op over the same hash and block with another reduction, named
  // "robez_<n>_shared_<this op's name>".
  std::shared_ptr<RobeZ> duplicateWithNewReduction(
      const std::string& reduction, std::optional<uint64_t> num_tokens_per_input) const;

  // Optimiser state only when asked for and present.
  ar::ArchivePtr toArchive(bool with_optimizer) final;

  // "RobeZ(<op>): <input> -> <output> [<layer summary>]".
  void summary(std::ostream& output, const ComputationList& inputs,
               const Computation& computation) const final;

  void setSerializeOptimizer(bool should_serialize_optimizer) final {
    _kernel->setSerializeOptimizer(should_serialize_optimizer);
  }

  ParameterNorms parameterNorms() const final;

  const EmbeddingLayer& kernel() const { return *_kernel; }
  EmbeddingLayer& kernel() { return *_kernel; }

  // The legacy binary body, which is only ever read: the op's name, then the
  // layer as a unique pointer.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 protected:
  std::string ownSizeName() const final { return "log_embedding_block_size"; }

 private:
  friend class cereal::access;

  // The legacy loader's target, named "unnamed-op" until the name is read.
  RobeZ() = default;
  RobeZ(std::string name, std::unique_ptr<EmbeddingLayer> kernel)
      : Op(std::move(name)), _kernel(std::move(kernel)) {}

  std::unique_ptr<EmbeddingLayer> _kernel;
  bool _training_state_held = false;
};

}  // namespace kestrin::vorn
