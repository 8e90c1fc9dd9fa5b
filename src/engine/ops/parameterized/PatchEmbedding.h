#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/layers/FullyConnectedLayer.h"
#include "engine/layers/HashTableSchedule.h"
#include "engine/ops/Op.h"
#include "engine/sampling/SamplingConfig.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// Reads each dense input vector as n_patches consecutive patches of
// patch_dim values and passes every patch through one shared fully
// connected layer of emb_dim outputs; the output holds the patches' outputs
// one after the other. A sparse layer keeps its chosen neurons per patch,
// with ids local to the patch's block (as PatchSum reads them), and never
// puts labels among them. The op refreshes the layer's neuron index on its
// schedule.
class PatchEmbedding final : public Op, public std::enable_shared_from_this<PatchEmbedding> {
 public:
  // Named "patch_emb_" and the next number. An empty `sampling_config`
  // becomes the autotuned DWTA configuration of `emb_dim` and `sparsity`.
  static std::shared_ptr<PatchEmbedding> make(uint64_t emb_dim, uint64_t patch_dim,
                                              uint64_t n_patches, float sparsity,
                                              const std::string& activation,
                                              SamplingConfigPtr sampling_config, bool use_bias,
                                              uint64_t rebuild_hash_tables,
                                              uint64_t reconstruct_hash_functions);

  // Keeps the stored name; the schedule's counters start again at 0.
  static std::shared_ptr<PatchEmbedding> fromArchive(const ar::Archive& archive);

  // Refuse a sparse input vector.
  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  // The layer's update, then one step of the index schedule.
  void updateParameters(float learning_rate, uint32_t train_steps) final;

  void initOptimizer(const std::shared_ptr<OptimizerFactory>& factory,
                     bool replace_existing) final {
    _kernel->initOptimizer(factory, replace_existing);
  }

  // Every patch of every sample is a sample of the layer.
  uint64_t trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                             const TrainingBatch& batch) const final;

  uint32_t dim() const final { return static_cast<uint32_t>(_n_patches * _kernel->dim()); }

  // n_patches times the layer's active neurons when sparse, else `dim`.
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final;

  void disableSparseParameterUpdates() final { _kernel->disableSparseParameterUpdates(); }
  void enableSparseParameterUpdates() final { _kernel->enableSparseParameterUpdates(); }

  void clearGradients() final { _kernel->clearGradients(); }
  void holdTrainingState(bool hold) final { _kernel->holdTrainingState(hold); }

  // Weights, then biases.
  std::vector<std::vector<float>*> gradients() final;
  std::vector<std::vector<float>*> parameters() final;
  void appendParameterValues(std::vector<float>& values) final {
    _kernel->appendParameterValues(values);
  }
  uint64_t numParameterValues() final { return _kernel->numParameterValues(); }

  // Exactly one input, of dimension patch_dim x n_patches.
  ComputationPtr apply(const ComputationList& inputs) final;

  // The layer's keys, n_patches and both intervals; the counters are not
  // stored.
  ar::ArchivePtr toArchive(bool with_optimizer) final;

  // "PatchEmbedding(<op>): <input> -> <output> [dim=.., sparsity=..,
  // activation=.., n_patches=..]", with the bias and the sampling when they
  // apply.
  void summary(std::ostream& output, const ComputationList& inputs,
               const Computation& computation) const final;

  void setSerializeOptimizer(bool should_serialize_optimizer) final {
    _kernel->setSerializeOptimizer(should_serialize_optimizer);
  }

  uint64_t embDim() const { return _kernel->dim(); }
  uint64_t patchDim() const { return _kernel->inputDim(); }
  uint64_t nPatches() const { return _n_patches; }
  const FullyConnectedLayer& kernel() const { return *_kernel; }
  const HashTableSchedule<uint64_t>& schedule() const { return _schedule; }

  // Copy emb_dim x patch_dim weights or emb_dim biases into the layer.
  void setWeights(const float* weights) { _kernel->setWeights(weights); }
  void setBiases(const float* biases) { _kernel->setBiases(biases); }

  void setHashTable(std::shared_ptr<hashing::HashFunction> hash_fn,
                    std::shared_ptr<hashtable::SampledHashTable> hash_table) {
    _kernel->setHashTable(std::move(hash_fn), std::move(hash_table));
  }

  // The legacy binary body, which is only ever read: the op's name, the
  // layer as an owning pointer, n_patches, then both intervals and both
  // counters, which are restored so the next refresh comes when it would
  // have. Saving writes up to the layer's valid byte and refuses there.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 protected:
  std::string ownSizeName() const final { return "emb_dim * patch_dim"; }

 private:
  friend class cereal::access;

  // The legacy loader's target, named "unnamed-op" until the name is read.
  PatchEmbedding() = default;
  PatchEmbedding(std::string name, std::unique_ptr<FullyConnectedLayer> kernel, uint64_t n_patches,
                 uint64_t rebuild_hash_tables, uint64_t reconstruct_hash_functions);

  // The entries each patch's block of the sample's output holds: the
  // layer's active neurons when the model allocated a sparse output.
  uint64_t blockSize(const VornVector& output) const;

  // The output and the input are n_patches blocks of the layer's sizes.
  void checkPatches() const;

  std::unique_ptr<FullyConnectedLayer> _kernel;
  uint64_t _n_patches = 0;
  HashTableSchedule<uint64_t> _schedule;
};

}  // namespace kestrin::vorn
