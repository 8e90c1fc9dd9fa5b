#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/ActivationFunction.h"
#include "engine/BitVector.h"
#include "engine/GradientLocks.h"
#include "engine/layers/RowGradientLog.h"
#include "engine/ops/Op.h"
#include "engine/optimizers/Optimizer.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// A learned table of `input_dim` rows of `dim` values: each sample's output
// is the weighted sum of the rows of its input ids (plus the biases), passed
// through the activation. The output is always dense. Training marks the rows
// it touched, and unless sparse updates are off only those rows are updated.
//
// A row's gradient is its input value times the output's gradients, so the
// samples' gradients are logged (`RowGradientLog`, the ids as its rows) and
// summed per row at the update, each row stepped while its sum is in cache;
// the table-sized gradient array is only written when someone reads it.
class Embedding final : public Op, public std::enable_shared_from_this<Embedding> {
 public:
  // Rows and biases start as normal draws of standard deviation 0.01 (the
  // biases stay 0 without `use_bias`).
  static std::shared_ptr<Embedding> make(uint64_t dim, uint64_t input_dim,
                                         const std::string& activation, bool use_bias);

  // What `make` allocates: the op with its table, biases and empty gradient
  // log, and the draws that fill the table. A size past util::arrayBytes'
  // bound is refused naming `name`; `make` refuses more than the machine
  // can give naming "input_dim * dim".
  static uint64_t allocationBytes(uint64_t dim, uint64_t input_dim, const std::string& name);

  // Keeps the stored name; refuses parameters of the wrong lengths.
  static std::shared_ptr<Embedding> fromArchive(const ar::Archive& archive);

  // The input's entries are its (id, value) pairs; a dense input's ids are
  // its positions. An id at or beyond `input_dim` is refused.
  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final;

  // Adds into the input's gradients (when it has them) and logs the rows'
  // gradients; the biases' are added under a lock, since other samples add
  // into them too.
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  // One sample's forward pass into `y`, `dim()` floats, outside any model
  // (a caller that scores many rows at once); ids are checked as `forward`
  // checks them.
  void forwardSample(const VornVector& x, float* y) const;

  void updateParameters(float learning_rate, uint32_t train_steps) final;

  // Makes both optimisers when one is missing or `replace_existing` is set;
  // always zeroes the gradients and clears the row marks.
  void initOptimizer(const std::shared_ptr<OptimizerFactory>& factory, bool replace_existing) final;

  uint64_t trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                             const TrainingBatch& batch) const final;

  uint32_t dim() const final { return static_cast<uint32_t>(_dim); }
  uint64_t inputDim() const { return _input_dim; }
  ActivationFunction activation() const { return _activation; }
  // For a model built on top of a pretrained one.
  void setActivation(ActivationFunction activation) { _activation = activation; }
  bool useBias() const { return _use_bias; }

  // `input_dim` rows of `dim` values, one row per input id.
  std::vector<float>& embeddings() { return _embeddings; }
  const std::vector<float>& embeddings() const { return _embeddings; }
  std::vector<float>& biases() { return _biases; }
  const std::vector<float>& biases() const { return _biases; }

  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final {
    return dim();
  }

  void disableSparseParameterUpdates() final { _disable_sparse_parameter_updates = true; }
  void enableSparseParameterUpdates() final { _disable_sparse_parameter_updates = false; }

  void clearGradients() final;
  void holdTrainingState(bool hold) final { _training_state_held = hold; }

  // Embeddings, then biases; what was logged is added into the first.
  std::vector<std::vector<float>*> gradients() final;
  std::vector<std::vector<float>*> parameters() final;

  ComputationPtr apply(const ComputationList& inputs) final;

  // The input's dimension must be `input_dim`.
  ComputationPtr apply(const ComputationPtr& input);

  // Optimiser state only when asked for and present for both parameters.
  ar::ArchivePtr toArchive(bool with_optimizer) final;

  // "Embedding(<op>): <input> -> <output> [dim=.., activation=.., bias=..]".
  void summary(std::ostream& output, const ComputationList& inputs,
               const Computation& computation) const final;

  void setSerializeOptimizer(bool should_serialize_optimizer) final {
    _should_serialize_optimizer = should_serialize_optimizer;
  }

  ParameterNorms parameterNorms() const final;

  // The legacy binary body, which is only ever read (see the source file).
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 protected:
  std::string ownSizeName() const final { return "input_dim * dim"; }

 private:
  friend class cereal::access;

  // The legacy loader's target, named "unnamed-op" until the name is read.
  Embedding() = default;
  Embedding(std::string name, uint64_t dim, uint64_t input_dim, ActivationFunction activation,
            bool use_bias, std::vector<float> embeddings, std::vector<float> biases);

  // Refuses, before anything is written, an id at or beyond `input_dim`.
  void checkIds(const VornVector& x) const;

  // Adds the logged row gradients into the gradient array, which callers
  // may then read or change.
  void applyLoggedGradients() const;

  uint64_t _dim = 0;
  uint64_t _input_dim = 0;
  bool _use_bias = true;
  ActivationFunction _activation = ActivationFunction::Linear;
  std::vector<float> _embeddings;
  std::vector<float> _biases;
  bool _disable_sparse_parameter_updates = false;
  // The logged gradients are part of the gradients: reading them adds the
  // log into the array, even through a const op.
  mutable RowGradientLog _gradient_log;
  mutable std::vector<float> _embedding_gradients;
  // Whether every value of `_embedding_gradients` is known to be +0, so the
  // update may sum rows apart from it.
  mutable bool _embedding_gradients_clear = true;
  std::vector<float> _bias_gradients;
  bool _should_serialize_optimizer = false;
  std::unique_ptr<Optimizer> _embedding_optimizer;
  std::unique_ptr<Optimizer> _bias_optimizer;
  BitVector _embeddings_used;
  // Guards the bias gradients.
  GradientLocks _locks;
  bool _training_state_held = false;
};

}  // namespace kestrin::vorn
