#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveTree.h"
#include "engine/ActivationFunction.h"
#include "engine/BitVector.h"
#include "engine/ThreadMarks.h"
#include "engine/TrainingBatch.h"
#include "engine/layers/FullyConnectedLayerConfig.h"
#include "engine/layers/RowGradientLog.h"
#include "engine/optimizers/Optimizer.h"
#include "engine/optimizers/OptimizerFactory.h"
#include "engine/sampling/NeuronIndex.h"
#include "hashing/HashFunction.h"
#include "hashtable/SampledHashTable.h"
#include "vector/VornVector.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

class Op;

// The kernel of a fully connected layer: row-major `dim` x `input_dim`
// weights (one output neuron's weights contiguous), biases, their gradients
// and optimiser states, and, for a sparse layer, the neuron index that
// chooses each sample's `sparseDim()` active outputs (labels first while
// training).
//
// A dense layer trained on sparse inputs (a wide input layer) holds its
// weights, their gradients and the weight optimiser's state input-major
// instead, from its second such update on: a sample's forward is then a sum
// of the contiguous rows of its inputs, and the update touches whole rows,
// where neuron-major it would gather and scatter one float per neuron from
// rows hundreds of kilobytes apart. Everything that hands these arrays out
// or replaces them (the accessors, the index) first returns them to
// neuron-major, so the order stays internal; reads that only copy them (the
// parameter values, the archive) give neuron-major copies and leave the
// storage, and so the rounding of later outputs, as it is.
//
// Each call works on one sample; input and output are dense or sparse as
// their vectors are, which picks one of four kernels. The per-sample calls
// run concurrently from the model's loop over a batch: every sample's own
// vectors are written by its call alone, parameter gradients are gathered
// by a `RowGradientLog` and reach the gradient arrays when those are next
// read or applied, and touched rows and columns are marked per thread
// (`ThreadMarks`), collected and cleared by the update of the batch. A
// sparse sample costs its active inputs x active outputs, never dim x
// input_dim.
//
// Everything but the three per-sample calls runs between batches.
//
// A layer is saved as keys of its owning op's archive map; the older binary
// body is only ever read.
class FullyConnectedLayer {
 public:
  // Normal(0, 0.01) weights, then biases when `use_bias` (else 0), from one
  // process-wide seed; a sparse layer then builds its neuron index from
  // those weights.
  FullyConnectedLayer(const FullyConnectedLayerConfig& config, uint64_t input_dim,
                      bool disable_sparse_parameter_updates, bool use_bias);

  FullyConnectedLayer(const FullyConnectedLayer&) = delete;
  FullyConnectedLayer& operator=(const FullyConnectedLayer&) = delete;

  // A dense output holds all `dim` neurons; a sparse one gets `sparseDim()`
  // neurons from the index (`labels` may be null), which must all be below
  // `dim`.
  void forward(const VornVector& input, VornVector& output, const VornVector* labels);

  // Whether `forwardDenseRows` has a kernel here: on hosts with AVX-512, for
  // weights held neuron-major.
  bool forwardsDenseRows() const;

  // `forward` of samples with dense inputs into dense outputs, all at once:
  // the weights are read once per block of samples instead of once per
  // sample. Sums in the kernel's order (matrix_kernels::rowDots), not the
  // per-sample one, so the outputs agree with `forward` up to rounding.
  void forwardDenseRows(std::span<const VornVector* const> inputs,
                        std::span<VornVector* const> outputs);

  // Turns the output gradients into pre-activation gradients in place and
  // adds the parameter gradients; the first form also adds the input's
  // gradients. Needs `initOptimizer` first.
  void backpropagate(VornVector& input, VornVector& output);
  void backpropagateInputLayer(const VornVector& input, VornVector& output);

  // What a sparse output's query of the index allocates on its thread, for
  // a sample of at most `num_labels` labels; 0 for a dense layer.
  uint64_t queryBytes(uint32_t num_labels) const;

  // Makes both optimiser states when either is missing or when
  // `replace_existing`, and always zeroes the gradients.
  void initOptimizer(const std::shared_ptr<OptimizerFactory>& factory, bool replace_existing);

  // What `initOptimizer` and a first training step over `batch` allocate
  // beyond what the layer holds (see Op::trainingStepBytes); `name` names
  // the layer's size in a refusal past util::arrayBytes' bound.
  uint64_t trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                             const TrainingBatch& batch, const std::string& name) const;

  // Drops the gradients gathered since the last update and the rows and
  // columns they marked.
  void clearGradients();

  // While held, forward marks nothing and keeps no density for the update,
  // and back-propagation adds the input's gradients alone (see
  // Op::holdTrainingState).
  void holdTrainingState(bool hold) { _training_state_held = hold; }

  // One optimiser step, restricted to the rows and columns the batch touched
  // unless sparse updates are disabled or the batch was dense; then clears
  // every mark.
  void updateParameters(float learning_rate, uint32_t train_steps);

  // Refill the index from the current weights, with the same or with new
  // hash functions; nothing while dense or frozen.
  void rebuildHashTables();
  void reconstructHashFunctions();

  // Creates, drops or retunes the neuron index (a new index is not built
  // until the next rebuild). Prints a warning for a sparsity above 0.2.
  void setSparsity(float sparsity, bool rebuild_hash_tables, bool experimental_autotune);

  // Replaces the index and builds it at once, frozen or not.
  void setNeuronIndex(NeuronIndexPtr neuron_index);

  void freezeHashTables(bool insert_labels_if_not_found);
  void unfreezeHashTables() { _index_frozen = false; }

  // The hash function and table of an index that is exactly an LSH index;
  // two empty pointers for any other index or none.
  std::pair<std::shared_ptr<hashing::HashFunction>, std::shared_ptr<hashtable::SampledHashTable>>
  getHashTable() const;

  // A new LSH index over the pair, used as it is (not rebuilt). Refuses a
  // pair that disagrees on tables or range, or a table holding a neuron at
  // or above `dim`.
  void setHashTable(std::shared_ptr<hashing::HashFunction> hash_fn,
                    std::shared_ptr<hashtable::SampledHashTable> hash_table);

  std::vector<float> neuronWeights(uint32_t neuron_id) const;

  // Copy dim x input_dim floats over the weights (then rebuild the index of
  // a sparse, unfrozen layer), or dim floats over the biases.
  void setWeights(const float* weights);
  void setBiases(const float* biases);

  // Copy dim x input_dim or dim floats over the gathered gradients.
  void setWeightGradients(const float* weight_gradients);
  void setBiasGradients(const float* bias_gradients);

  uint64_t dim() const { return _dim; }
  uint64_t inputDim() const { return _input_dim; }
  uint64_t sparseDim() const { return _sparse_dim; }
  float sparsity() const { return _sparsity; }
  ActivationFunction activation() const { return _activation; }
  // For a model built on top of a pretrained one.
  void setActivation(ActivationFunction activation) { _activation = activation; }
  bool useBias() const { return _use_bias; }
  bool indexFrozen() const { return _index_frozen; }
  // Whether the weight arrays are held input-major just now.
  bool storedInputMajor() const { return _input_major; }
  const NeuronIndexPtr& neuronIndex() const { return _neuron_index; }

  std::vector<float>& weights();
  // A copy, in the same order whatever the storage order.
  std::vector<float> weights() const;
  // The weights as `weights` orders them, then the biases, appended without
  // reordering the storage; and their number.
  void appendParameterValues(std::vector<float>& values) const;
  uint64_t numParameterValues() const { return _weights.size() + _biases.size(); }
  std::vector<float>& biases() { return _biases; }
  const std::vector<float>& biases() const { return _biases; }
  // The gradients gathered since the last update, the logged ones added in
  // first; not to be called while samples run.
  std::vector<float>& weightGradients();
  std::vector<float>& biasGradients();

  // Both present once `initOptimizer` ran (or a reader restored them); the
  // weights' state is in the storage order.
  const Optimizer* weightOptimizer() const { return _weight_optimizer.get(); }
  const Optimizer* biasOptimizer() const { return _bias_optimizer.get(); }

  bool shouldSerializeOptimizer() const { return _should_serialize_optimizer; }
  void setSerializeOptimizer(bool should_serialize_optimizer) {
    _should_serialize_optimizer = should_serialize_optimizer;
  }

  bool sparseParameterUpdatesDisabled() const { return _disable_sparse_parameter_updates; }
  void disableSparseParameterUpdates() { _disable_sparse_parameter_updates = true; }
  void enableSparseParameterUpdates() { _disable_sparse_parameter_updates = false; }

  // Active outputs per sample at `sparsity`: dim * sparsity in float,
  // truncated.
  static uint64_t sparseDimFor(uint64_t dim, float sparsity);

  // The bytes the constructor allocates for a layer of these sizes, its
  // neuron index aside (SamplingConfig::indexBytes): weights, biases, the
  // draws that fill them, the touch marks and the empty gradient logs. A
  // size past util::arrayBytes' bound is refused naming `name`. The
  // constructor refuses more than the machine can give naming
  // "dim * input_dim"; a caller that sized the layer from an option of its
  // own checks first with that option's name (FullyConnected::checkedBytes).
  static uint64_t allocationBytes(uint64_t dim, uint64_t input_dim, const std::string& name);

  // Adds the layer's keys to `map`, the archive of the op `owner`, which
  // keeps the parameters alive until the tree is written. The optimiser
  // states go in only when asked for and both exist. The storage is left as
  // it is: a layer held input-major writes neuron-major copies.
  void addToArchive(ar::Map& map, const std::shared_ptr<Op>& owner, bool with_optimizer) const;

  // Reads the keys `addToArchive` wrote, from a tree read back from bytes,
  // ignoring every other key. Refuses parameters or optimiser state that do
  // not fit dim x input_dim.
  static std::unique_ptr<FullyConnectedLayer> fromArchive(const ar::Archive& archive);

  // The legacy binary body (see the source file), which is only ever read:
  // saving refuses.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  // The target of the readers, which set every field.
  FullyConnectedLayer() = default;

  // A sparse layer read without an index gets the autotuned default one,
  // left empty until the next rebuild. Its tables take memory only once it
  // is built, so an owner that puts in an index of its own (a MACH model's
  // output layer) never pays for them.
  void ensureNeuronIndex();
  // A frozen layer is never rebuilt, so it builds the default index at its
  // first use instead (a sparse forward, handing out or saving the table);
  // safe from samples that run at once.
  void buildFrozenDefaultIndex() const;
  // Builds the index; the first build of the default index is refused when
  // its tables would dwarf the layer's parameters, which only a crafted
  // file's dim and sparsity can ask for.
  void buildNeuronIndex(bool use_new_seed) const;

  // Sizes the touch marks to the dimensions; every way of making a layer
  // ends with it.
  void resetTouchTracking();

  const float* weightRow(uint64_t neuron) const { return _weights.data() + neuron * _input_dim; }
  const float* inputRow(uint64_t input) const { return _weights.data() + input * _dim; }

  // The switches of storage order (see the class comment); each is a no-op
  // in the order it asks for.
  void storeNeuronMajor();
  void storeInputMajorIfWorthwhile(bool prev_is_dense, bool this_is_dense);

  // The weights and their optimiser as a save writes them, neuron-major,
  // with an owner that keeps them alive until the tree is written: the
  // layer's own, or for a layer held input-major copies kept with `owner`.
  struct SavedWeights {
    const std::vector<float>* weights;
    const Optimizer* optimizer;
    std::shared_ptr<Op> owner;
  };
  SavedWeights savedWeights(const std::shared_ptr<Op>& owner, bool with_optimizer) const;
  // Reorders the weights, their gradients and the weight optimiser's state
  // from rows x cols to its transpose, all or (false) none.
  bool reorderWeightArrays(uint64_t rows, uint64_t cols);

  void forwardDense(const VornVector& input, VornVector& output);
  void forwardInputMajor(const VornVector& input, VornVector& output);
  // y += biases, then the activation, as every dense output has had them.
  void finishDenseOutput(VornVector& output);

  template <bool kDenseInput, bool kDenseOutput>
  void forwardSparse(const VornVector& input, VornVector& output);
  // A dense input into the active neurons, before their activation.
  void forwardActiveRows(const VornVector& input, VornVector& output);

  // Queries the index into `output`, checks its ids and marks them.
  void selectActiveNeurons(const VornVector& input, VornVector& output, const VornVector* labels);

  void markActiveInputs(const VornVector& input);

  template <bool kInputGradients>
  void backpropagateSample(const VornVector& input, float* input_gradients, VornVector& output);

  template <bool kDenseInput, bool kDenseOutput, bool kInputGradients>
  void backpropagateKernel(const VornVector& input, float* input_gradients, VornVector& output);

  template <bool kInputGradients>
  void backpropagateInputMajor(const VornVector& input, float* input_gradients, VornVector& output);

  // Output gradients become pre-activation gradients in place.
  void applyActivationGradient(VornVector& output) const;

  // Adds the logged parameter gradients into the gradient arrays; with
  // `update`, also steps every weight row marked in `rows` as soon as its
  // gradients are complete, each step asking for the next row's lines.
  void applyLoggedGradients(const BitVector* rows = nullptr,
                            const Optimizer::RowUpdateAhead& update = {});

  // The weights' step after their gradients are complete, for an optimiser
  // without a row step or an update that is not by rows; whether it left
  // every weight gradient at +0.
  bool updateWeightsApart(BitVector& row_marks, const BitVector& col_marks, bool sparse_rows,
                          bool sparse_cols, uint32_t train_steps, float learning_rate);

  // Index maintenance of rebuildHashTables and reconstructHashFunctions.
  void buildIndexUnlessFrozen(bool use_new_seed);

  uint64_t _dim = 0;
  uint64_t _input_dim = 0;
  uint64_t _sparse_dim = 0;
  float _sparsity = 1.0F;
  ActivationFunction _activation = ActivationFunction::ReLU;

  std::vector<float> _weights;
  std::vector<float> _biases;
  std::vector<float> _weight_gradients;
  std::vector<float> _bias_gradients;
  std::unique_ptr<Optimizer> _weight_optimizer;
  std::unique_ptr<Optimizer> _bias_optimizer;
  bool _should_serialize_optimizer = false;

  NeuronIndexPtr _neuron_index;
  bool _index_frozen = false;
  bool _disable_sparse_parameter_updates = false;
  bool _use_bias = true;

  // Stored by every sample's forward call; the update reads the last.
  std::atomic<bool> _prev_is_dense{true};
  std::atomic<bool> _this_is_dense{true};
  ThreadMarks _prev_is_active;
  ThreadMarks _is_active;
  RowGradientLog _gradient_log;
  // Input-major, the weight log's rows are inputs, so the biases have a log
  // of their own.
  RowGradientLog _bias_gradient_log;
  bool _input_major = false;
  // Whether every weight gradient is +0 but for what the log holds, which
  // lets an update gather the logged rows apart from the array.
  bool _weight_gradients_clear = false;
  bool _training_state_held = false;
  // Whether the index is the default one ensureNeuronIndex made and nothing
  // has built it yet.
  mutable std::atomic<bool> _default_index_unbuilt{false};
  mutable std::mutex _default_index_build;
  // Sparse-input updates in a row with no access to the weight arrays.
  static constexpr uint32_t kUpdatesBeforeInputMajor = 2;
  uint32_t _updates_without_access = 0;
};

}  // namespace kestrin::vorn
