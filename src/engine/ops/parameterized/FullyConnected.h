#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// The op of a dense or sparse fully connected layer. It forwards the
// per-sample passes and the update to its layer, refreshes the layer's
// neuron index on its schedule, and asks its models to reallocate their
// tensors when the sparsity changes. As a loss's output it receives the
// labels as a second input, which a sparse layer puts among its active
// neurons while training.
class FullyConnected final : public Op, public std::enable_shared_from_this<FullyConnected> {
 public:
  // Named "fc_" and the next number. An empty `sampling_config` becomes the
  // autotuned DWTA configuration of `dim` and `sparsity`.
  static std::shared_ptr<FullyConnected> make(uint32_t dim, uint32_t input_dim, float sparsity,
                                              const std::string& activation,
                                              SamplingConfigPtr sampling_config, bool use_bias,
                                              uint32_t rebuild_hash_tables,
                                              uint32_t reconstruct_hash_functions);

  // Keeps the stored name; the schedule's counters start again at 0.
  static std::shared_ptr<FullyConnected> fromArchive(const ar::Archive& archive);

  // Labels reach the layer only while training with the label input attached.
  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final {
    forward(std::span<const ComputationPtr>(inputs), output, index_in_batch, training);
  }

  // Dense inputs into a dense output, where the layer has the kernel.
  bool forwardsRows(const ComputationList& inputs, const Tensor& output) const final;
  // Samples whose input is sparse after all go one at a time.
  void forwardRows(const ComputationList& inputs, const TensorPtr& output, uint32_t begin,
                   uint32_t end) final;

  // Skips the input's gradients when it has none (the model's first layer).
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final {
    backpropagate(std::span<const ComputationPtr>(inputs), output, index_in_batch);
  }

  // The same over a view of the inputs, so that an op holding layers hands
  // them part of its own inputs without copying the list for every sample.
  void forward(std::span<const ComputationPtr> inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training);
  void backpropagate(std::span<const ComputationPtr> inputs, const TensorPtr& output,
                     uint32_t index_in_batch);

  // The layer's update, then one step of the index schedule.
  void updateParameters(float learning_rate, uint32_t train_steps) final;

  void initOptimizer(const std::shared_ptr<OptimizerFactory>& factory, bool replace_existing) final;

  uint64_t trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                             const TrainingBatch& batch) const final {
    return _kernel->trainingStepBytes(factory, replace_existing, batch, sizeName());
  }

  // A sparse output's query of the layer's index.
  uint64_t sampleBytes(const ComputationList& inputs, bool use_sparsity) const final;

  // What `make` with these arguments allocates: the op, its layer and the
  // neuron index it builds; a size past util::arrayBytes' bound is refused
  // naming `name`.
  static uint64_t allocationBytes(uint32_t dim, uint32_t input_dim, float sparsity,
                                  const SamplingConfigPtr& sampling_config,
                                  const std::string& name);

  // `allocationBytes`, refused before anything is made when the machine
  // cannot give it, naming `name`: the option of the caller's that sized
  // the layer, where the layer's own check would name its
  // "dim * input_dim".
  static uint64_t checkedBytes(uint32_t dim, uint32_t input_dim, float sparsity,
                               const SamplingConfigPtr& sampling_config, const std::string& name);

  uint32_t dim() const final { return static_cast<uint32_t>(_kernel->dim()); }

  // The active neurons per sample when sparse, else `dim`.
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

  // One or two inputs, of which only the first is used.
  ComputationPtr apply(const ComputationList& inputs) final;

  // The input's dimension must be the layer's input dimension.
  ComputationPtr apply(const ComputationPtr& input);

  // The layer's keys and both intervals; the counters are not stored.
  ar::ArchivePtr toArchive(bool with_optimizer) final;

  // "FullyConnected(<op>): <input> -> <output> [dim=.., sparsity=..,
  // activation=..]", with the bias and the sampling when they apply.
  void summary(std::ostream& output, const ComputationList& inputs,
               const Computation& computation) const final;

  void setSerializeOptimizer(bool should_serialize_optimizer) final {
    _kernel->setSerializeOptimizer(should_serialize_optimizer);
  }

  // Each model once; entries of models since destroyed stay.
  void registerModel(const std::weak_ptr<Model>& model) final;

  // Weights, their gradients once optimisers exist, then the same for the
  // biases when the layer uses them.
  ParameterNorms parameterNorms() const final;

  bool takesLabelInput() const final { return true; }

  void freezeHashTables(bool insert_labels_if_not_found) {
    _kernel->freezeHashTables(insert_labels_if_not_found);
  }
  void unfreezeHashTables() { _kernel->unfreezeHashTables(); }

  // New hash functions every quarter epoch (at least every batch), a
  // rebuild every twentieth of it, or every hundredth for epochs of 100000
  // samples or more; the counters stay.
  void autotuneRehashRebuild(uint32_t num_batches, uint32_t batch_size);

  void reconstructHashFunctions() { _kernel->reconstructHashFunctions(); }

  // The model's and the trainer's upkeep (see Op) reaches the layer's tables.
  void freezeOwnHashTables(bool insert_labels_if_not_found) final {
    freezeHashTables(insert_labels_if_not_found);
  }
  void unfreezeOwnHashTables() final { unfreezeHashTables(); }
  void autotuneOwnRehashRebuild(uint32_t num_batches, uint32_t batch_size) final {
    autotuneRehashRebuild(num_batches, batch_size);
  }
  void reconstructOwnHashFunctions() final { reconstructHashFunctions(); }

  // The layer's `setSparsity`, then every live model reallocates its tensors.
  // While a model lives, a sparsity that leaves no neuron per row is refused
  // with the tensors' message before anything changes.
  void setSparsity(float sparsity, bool rebuild_hash_tables, bool experimental_autotune);

  const std::shared_ptr<FullyConnectedLayer>& kernel() const { return _kernel; }
  uint32_t inputDim() const { return static_cast<uint32_t>(_kernel->inputDim()); }
  float sparsity() const { return _kernel->sparsity(); }
  const HashTableSchedule<uint32_t>& schedule() const { return _schedule; }

  // The row-major dim x input_dim weights and the dim biases.
  const float* weightsPtr() const { return _kernel->weights().data(); }
  const float* biasesPtr() const { return _kernel->biases().data(); }
  void setWeights(const float* weights) { _kernel->setWeights(weights); }
  void setBiases(const float* biases) { _kernel->setBiases(biases); }

  std::pair<std::shared_ptr<hashing::HashFunction>, std::shared_ptr<hashtable::SampledHashTable>>
  getHashTable() const {
    return _kernel->getHashTable();
  }
  void setHashTable(std::shared_ptr<hashing::HashFunction> hash_fn,
                    std::shared_ptr<hashtable::SampledHashTable> hash_table) {
    _kernel->setHashTable(std::move(hash_fn), std::move(hash_table));
  }

  // The legacy binary body, which is only ever read: the op's name, the
  // layer as a shared pointer, then both intervals and both counters.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 protected:
  std::string ownSizeName() const final { return "dim * input_dim"; }

 private:
  friend class cereal::access;

  // The legacy loader's target, named "unnamed-op" until the name is read.
  FullyConnected() = default;
  FullyConnected(std::string name, std::shared_ptr<FullyConnectedLayer> kernel,
                 uint32_t rebuild_hash_tables, uint32_t reconstruct_hash_functions);

  std::shared_ptr<FullyConnectedLayer> _kernel;
  HashTableSchedule<uint32_t> _schedule;
  std::vector<std::weak_ptr<Model>> _models;
};

using FullyConnectedPtr = std::shared_ptr<FullyConnected>;

}  // namespace kestrin::vorn
