#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/ops/Op.h"
#include "engine/optimizers/Optimizer.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// A learned element-wise mix of the n_chunks consecutive chunks of
// chunk_size values of a dense input: output[k] = sum over chunks j of
// weight[j * chunk_size + k] * input[j * chunk_size + k], one weight per
// input position, chunk-major.
class WeightedSum final : public Op, public std::enable_shared_from_this<WeightedSum> {
 public:
  // Weights are normal draws (mean 0, deviation 0.01) from an MT19937 seeded
  // by the process-wide generator; no optimiser, no gradients yet.
  static std::shared_ptr<WeightedSum> make(uint64_t n_chunks, uint64_t chunk_size);

  // What `make` allocates: the op and its weights. A size past
  // util::arrayBytes' bound is refused naming `name`; `make` refuses more
  // than the machine can give naming "n_chunks * chunk_size".
  static uint64_t allocationBytes(uint64_t n_chunks, uint64_t chunk_size, const std::string& name);

  ComputationPtr apply(const ComputationPtr& input);
  ComputationPtr apply(const ComputationList& inputs) final;

  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final;

  // Accumulates the weight gradients, which all samples share, and adds into
  // the input's gradients, so that every consumer of the input contributes.
  // Needs `initOptimizer` first.
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  // One dense optimiser step, which also clears the gradients.
  void updateParameters(float learning_rate, uint32_t train_steps) final;

  // New optimiser state when there is none or `replace_existing` is set; the
  // gradients are zeroed in every case.
  void initOptimizer(const std::shared_ptr<OptimizerFactory>& factory, bool replace_existing) final;

  uint64_t trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                             const TrainingBatch& batch) const final;

  uint32_t dim() const final { return static_cast<uint32_t>(_chunk_size); }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final {
    return dim();
  }

  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}

  void holdTrainingState(bool hold) final { _training_state_held = hold; }

  std::vector<std::vector<float>*> gradients() final { return {&_gradients}; }
  std::vector<std::vector<float>*> parameters() final { return {&_weights}; }

  // The weights as a parameter reference kept alive by this op, and the
  // optimiser state under "optimizer" when asked for and present.
  ar::ArchivePtr toArchive(bool with_optimizer) final;

  // "WeightedSum(<name>): <input> -> <output>[n_chunks=<N>, chunk_size=<C>]".
  void summary(std::ostream& output, const ComputationList& inputs,
               const Computation& computation) const final;

  void setSerializeOptimizer(bool should_serialize_optimizer) final {
    _serialize_optimizer = should_serialize_optimizer;
  }

  // Takes the weights out of a tree read from bytes; refuses weights that
  // are not n_chunks x chunk_size long.
  static std::shared_ptr<Op> fromArchive(const ar::Archive& archive);

  // The legacy binary body: the op's name, n_chunks, chunk_size, the
  // weights, the serialise-optimizer flag and, when set, the optimiser
  // record. It can only be read: saving refuses.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 protected:
  std::string ownSizeName() const final { return "n_chunks * chunk_size"; }

 private:
  friend class cereal::access;

  // The legacy loader's target: named "unnamed-op", drawing no number.
  WeightedSum() = default;
  WeightedSum(std::string name, uint64_t n_chunks, uint64_t chunk_size, std::vector<float> weights);

  static void checkWeightCount(uint64_t n_chunks, uint64_t chunk_size, size_t count);

  uint64_t _n_chunks = 0;
  uint64_t _chunk_size = 0;
  std::vector<float> _weights;
  std::vector<float> _gradients;
  std::unique_ptr<Optimizer> _optimizer;
  bool _serialize_optimizer = false;
  bool _training_state_held = false;
};

}  // namespace kestrin::vorn
