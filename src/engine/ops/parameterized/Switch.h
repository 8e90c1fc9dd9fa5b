#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/ops/Op.h"
#include "engine/ops/parameterized/FullyConnected.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// Several fully connected layers of one shape, of which each sample runs
// one: the first active neuron of the sample's vector of the first input
// (the id input) names the layer, which transforms the second input (and
// sees the labels the model attaches after it, as a lone layer would).
// Shape, non-zeros and summary are those of layer 0. Every update updates
// every layer, chosen by a sample or not.
//
// The model's and trainer's upkeep of hash tables reaches only layers it
// holds directly; a switch's layers are frozen or retuned through the
// switch's own calls below.
class Switch final : public Op, public std::enable_shared_from_this<Switch> {
 public:
  // Named "switch_" and the next number; `n_layers` layers, each made as a
  // FullyConnected op of its own with these arguments.
  static std::shared_ptr<Switch> make(uint32_t n_layers, uint32_t dim, uint32_t input_dim,
                                      float sparsity, const std::string& activation,
                                      const SamplingConfigPtr& sampling_config, bool use_bias,
                                      uint32_t rebuild_hash_tables,
                                      uint32_t reconstruct_hash_functions);

  // What `make` with these arguments allocates: the op and its layers. A
  // size past util::arrayBytes' bound is refused naming `name`; `make`
  // refuses more than the machine can give naming
  // "n_layers * dim * input_dim".
  static uint64_t allocationBytes(uint32_t n_layers, uint32_t dim, uint32_t input_dim,
                                  float sparsity, const SamplingConfigPtr& sampling_config,
                                  const std::string& name);

  // Keeps the stored name; refuses a list of no layers, or of layers that
  // differ from layer 0 in shape.
  static std::shared_ptr<Switch> fromArchive(const ar::Archive& archive);

  // Refuses an id vector that is dense, empty or names no layer.
  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  // Every layer, whatever its own trainable flag says.
  void updateParameters(float learning_rate, uint32_t train_steps) final;

  void initOptimizer(const std::shared_ptr<OptimizerFactory>& factory, bool replace_existing) final;

  // Every layer as if the whole batch went to it.
  uint64_t trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                             const TrainingBatch& batch) const final;

  uint32_t dim() const final { return _fc_ops.front()->dim(); }

  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final {
    return _fc_ops.front()->nonzeros(inputs, use_sparsity);
  }

  void disableSparseParameterUpdates() final;
  void enableSparseParameterUpdates() final;
  void clearGradients() final;
  void holdTrainingState(bool hold) final;

  // Every layer's vectors, in layer order.
  std::vector<std::vector<float>*> gradients() final;
  std::vector<std::vector<float>*> parameters() final;
  void appendParameterValues(std::vector<float>& values) final;
  uint64_t numParameterValues() final;

  // Exactly two inputs: the ids, then the data.
  ComputationPtr apply(const ComputationList& inputs) final;

  // The ids must have one neuron per layer, the data layer 0's input
  // dimension.
  ComputationPtr apply(const ComputationPtr& id_input, const ComputationPtr& data_input);

  ar::ArchivePtr toArchive(bool with_optimizer) final;

  // Two lines: the id input, then layer 0's summary.
  void summary(std::ostream& output, const ComputationList& inputs,
               const Computation& computation) const final;

  void setSerializeOptimizer(bool should_serialize_optimizer) final;

  bool takesLabelInput() const final { return true; }

  uint32_t inputDim() const { return _fc_ops.front()->inputDim(); }
  uint32_t numLayers() const { return static_cast<uint32_t>(_fc_ops.size()); }
  const std::vector<FullyConnectedPtr>& layers() const { return _fc_ops; }

  // Every layer's freezeHashTables and autotuneRehashRebuild, in layer
  // order. Not the upkeep hooks of Op, which pass a switch by.
  void freezeHashTables(bool insert_labels_if_not_found);
  void autotuneRehashRebuild(uint32_t num_batches, uint32_t batch_size);

  // Copy dim x input_dim weights or dim biases into layer `layer_id`.
  void setWeights(uint32_t layer_id, const float* weights);
  void setBiases(uint32_t layer_id, const float* biases);

  // The legacy binary body: the op's name, the layer count, then every layer
  // as a polymorphic pointer. Saving fails at the first layer, whose body is
  // only ever read.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 protected:
  std::string ownSizeName() const final { return "n_layers * dim * input_dim"; }

 private:
  friend class cereal::access;

  // The legacy loader's target, named "unnamed-op" until the name is read.
  Switch() = default;
  Switch(std::string name, std::vector<FullyConnectedPtr> fc_ops);

  // The layer sample `index_in_batch` chooses.
  FullyConnected& layerFor(const ComputationList& inputs, uint32_t index_in_batch) const;

  void checkLayerId(uint32_t layer_id) const;

  std::vector<FullyConnectedPtr> _fc_ops;
};

}  // namespace kestrin::vorn
