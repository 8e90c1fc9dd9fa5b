#pragma once

#include <cereal/cereal.hpp>

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/ArchiveTree.h"
#include "engine/AllocationManager.h"
#include "engine/Computation.h"
#include "engine/ParameterValues.h"
#include "engine/Tensor.h"
#include "engine/loss/Loss.h"
#include "engine/ops/Op.h"
#include "engine/optimizers/OptimizerFactory.h"

namespace kestrin::vorn {

using TensorList = std::vector<TensorPtr>;

// A trainable network: the graph of computations from the inputs to the
// outputs that the losses train, with the optimiser factory every op takes
// its optimiser state from. The graph is checked, ordered and named once, at
// construction, and never changes afterwards.
//
// A batch runs in one parallel loop over its samples: per sample, every
// computation's forward pass in execution order and, when training, the loss
// gradients and the backward passes in reverse order. Ops add their parameter
// gradients up over the batch, and `updateParameters` applies them.
//
// Everything here runs on the caller's thread except the per-sample work; a
// model must not be used by two callers at once.
//
// A saved model is its class version, the library version string and its
// archive tree, which names the whole graph; loading applies the stored ops
// to the stored inputs again and builds a new model over them, so every
// check of construction runs again.
class Model : public std::enable_shared_from_this<Model> {
 public:
  // Builds the model and registers it with every op. `additional_labels` are
  // label computations beyond those the losses read; `optimizer_factory`
  // must be present.
  static std::shared_ptr<Model> make(ComputationList inputs, ComputationList outputs,
                                     std::vector<LossPtr> losses,
                                     const ComputationList& additional_labels,
                                     OptimizerFactoryPtr optimizer_factory);

  // Inference: the outputs' tensors, which the next batch overwrites unless
  // it reallocates them.
  TensorList forward(const TensorList& inputs, bool use_sparsity);

  // Refuses, before anything is allocated, a batch of `rows` whose tensors
  // together the machine cannot hold, naming `rows_name` where each tensor's
  // own check names "batch_size": for calls whose batch is the caller's list
  // of rows.
  void checkBatchFitsInMemory(size_t rows, bool use_sparsity, const std::string& rows_name) const;

  // The bytes of the tensors a batch of `rows` fills, the sum that check
  // refuses on.
  uint64_t batchBytes(size_t rows, bool use_sparsity, const std::string& rows_name) const;

  // What `trainOnBatch(inputs, labels)` allocates as the first training
  // step, beyond what the model holds: every op's share
  // (Op::trainingStepBytes: gradients, optimiser state, marks, and gradient
  // logs sized by the batch's entries) and the computations' tensors when
  // the batch needs new ones. The first step (of `trainOnBatch`,
  // `backpropagate`, `updateParameters` or a read of the gradients), and a
  // change of optimiser, refuse what the machine cannot give before
  // allocating any of it, naming the largest share: its op's size name
  // (Op::sizeName), or the tensors' "batch_size".
  uint64_t firstStepBytes(const TensorList& inputs, const TensorList& labels) const;

  // What `changeOptimizer(factory)` allocates: every op's new state and the
  // gradients it lacks, refused as the first step's are.
  uint64_t optimizerChangeBytes(const OptimizerFactory& factory) const;

  // Inference that also installs the label batch, for metrics that read it.
  TensorList forwardWithLabels(const TensorList& inputs, const TensorList& labels,
                               bool use_sparsity);

  // Forward pass, loss gradients and backward pass for every sample, always
  // with sparsity; the gradients add up until `updateParameters`.
  void trainOnBatch(const TensorList& inputs, const TensorList& labels);

  // The backward half of a training step over the tensors of the last
  // `forward`.
  void backpropagate(const TensorList& labels);

  // One optimiser step of every op with the gradients gathered since the
  // last. A NaN or infinite rate is refused before anything changes, so the
  // parameters, the optimiser state, the gradients and the step count stay
  // as they were.
  void updateParameters(float learning_rate);

  // Drops every op's parameter gradients gathered since the last update,
  // with the rows, columns and chunks they marked.
  void clearGradients();

  // While one lives, forward passes and training steps leave a batch in
  // progress as they found it: every op keeps its training state
  // (Op::holdTrainingState: no parameter gradients, logs or marks), so
  // back-propagation yields input gradients alone; passes under it run on
  // tensors of their own, never the batch's, and its end puts back the
  // computations' tensors (which the batch's metrics still read) and the
  // sample count. For a pass that explains a sample between a batch's
  // backward pass and its update, and for whatever the trainer's
  // communicator and callbacks run there; holds may nest.
  class TrainingStateHold {
   public:
    explicit TrainingStateHold(Model& model);
    TrainingStateHold(const TrainingStateHold&) = delete;
    TrainingStateHold& operator=(const TrainingStateHold&) = delete;
    ~TrainingStateHold();

   private:
    Model& _model;
    // Of the inputs, the labels and the execution order, in that order.
    std::vector<TensorPtr> _tensors;
    AllocationManager _allocation;
    uint64_t _total_training_samples;
    uint64_t _forced_reallocations;
  };

  // Replaces every op's optimiser state with state from `optimizer_factory`.
  void changeOptimizer(OptimizerFactoryPtr optimizer_factory);

  // Every op's parameter vectors in the order of `ops`, and their gradients,
  // element by element alike.
  ParameterList parameters() const;
  ParameterList gradients();

  std::vector<float> getFlattenedParameters() const;
  std::vector<float> getFlattenedGradients();
  void setFlattenedParameters(const float* values, uint64_t n);
  void setFlattenedGradients(const float* values, uint64_t n);

  uint64_t numParams() const;

  void disableSparseParameterUpdates();
  void enableSparseParameterUpdates();

  // Stops, or lets resume, the rebuilding of every sparse layer's hash
  // tables; with `insert_labels_if_not_found` the frozen tables also take in
  // the labels their queries miss.
  void freezeHashTables(bool insert_labels_if_not_found);
  void unfreezeHashTables();

  // "<op name>_<norm name>" for every norm every op reports.
  std::unordered_map<std::string, double> parameterNorms() const;

  // Reallocates every tensor at the last batch size and sparsity flag, for
  // an op whose number of non-zeros changed.
  void forceStateReallocation();

  const ComputationList& inputs() const { return _inputs; }
  const ComputationList& outputs() const { return _outputs; }
  const ComputationList& labels() const { return _labels; }
  const std::vector<LossPtr>& losses() const { return _losses; }
  const std::vector<OpPtr>& ops() const { return _ops; }

  ComputationList computationOrder() const { return _computation_order; }

  // The op of every computation in execution order, so a shared op occurs
  // once per use.
  std::vector<OpPtr> opExecutionOrder() const;

  // The inputs followed by the execution order; labels are not included.
  ComputationList allComputations() const;

  std::vector<uint32_t> inputDims() const;
  std::vector<uint32_t> labelDims() const;

  // The first op of `ops` with this name.
  OpPtr getOp(const std::string& name) const;

  // The first computation of the execution order with this name; inputs and
  // labels are not searched.
  ComputationPtr getComputation(const std::string& name) const;

  // The graph line by line with the parameter count and library version,
  // also written to standard output when `print` is set.
  std::string summary(bool print) const;

  // The graph by names: ops (with their optimiser state when
  // `with_optimizer` is set), inputs and labels by name and dimension, the
  // other computations by op and input names, losses, outputs, the
  // optimiser factory and the training counters.
  ar::ArchivePtr toArchive(bool with_optimizer) const;

  // Rebuilds and validates the graph afresh: computations get new names by
  // the rules of construction, not the stored ones.
  static std::shared_ptr<Model> fromArchive(const ar::Archive& archive);

  // Whether the next `saveStream` includes the ops' optimiser state.
  void setSerializeOptimizer(bool should_serialize_optimizer);

  // The binary form without optimiser state, then, when `save_metadata` is
  // set, the text file at `filename` + ".metadata".
  void save(const std::string& filename, bool save_metadata);

  // As `save`, with the optimiser state, so that training resumes exactly.
  void checkpoint(const std::string& filename, bool save_metadata);

  // The binary form, with optimiser state as the last save or checkpoint
  // chose: what pickling writes.
  void saveStream(std::ostream& output) const;

  // "kestrin_version=", "model_uuid=", "date_saved=" and
  // "train_steps_before_save=" lines at `filename` + ".metadata".
  void saveMetadata(const std::string& filename) const;

  // Reads the binary form of this or the older layout; refuses files older
  // still with the version check's message.
  static std::shared_ptr<Model> load(const std::string& filename);
  static std::shared_ptr<Model> loadStream(std::istream& input);

  // The binary body after the class version: the version string, then the
  // archive tree, or for class version 5 the model's fields themselves.
  template <class Archive>
  void serialize(Archive& archive, uint32_t version);

  const std::string& version() const { return _version; }
  const std::string& uuid() const { return _uuid; }
  uint32_t trainSteps() const { return _train_steps; }
  void setTrainSteps(uint32_t train_steps) { _train_steps = train_steps; }
  uint32_t epochs() const { return _epochs; }
  void incrementEpochs() { _epochs++; }
  uint64_t totalTrainingSamples() const { return _total_training_samples; }
  void setTotalTrainingSamples(uint64_t samples) { _total_training_samples = samples; }

 private:
  friend class cereal::access;

  // Empty, the target of the loaders.
  Model() = default;

  Model(ComputationList inputs, ComputationList outputs, std::vector<LossPtr> losses,
        const ComputationList& additional_labels, OptimizerFactoryPtr optimizer_factory);

  void collectLabels(const ComputationList& additional_labels);
  void nameComputations();
  void collectOps();
  void attachLabels();

  // Every computation whose tensor a hold keeps.
  ComputationList computationsWithTensors() const;

  // Installs a batch on the input or label computations (`what` names them
  // in messages) and returns its batch size.
  static uint32_t setTensors(const ComputationList& computations, const TensorList& tensors,
                             const std::string& what);

  // The batch a first step trains on: its input and label tensors (those
  // installed where null) and its size, 0 for an update or a read of the
  // gradients alone; with `new_tensors`, the step allocates its
  // computations' tensors.
  struct StepBatch {
    const TensorList* inputs = nullptr;
    const TensorList* labels = nullptr;
    uint32_t batch_size = 0;
    bool new_tensors = false;
  };

  // Makes the ops' optimiser state before the first step over `batch` (an
  // update or a read of the gradients when none), refusing the step first
  // when its allocations do not fit in memory.
  void initOptimizerIfNeeded(const StepBatch& batch);
  void initOptimizerIfNeeded();

  // Whether a training step over a batch of `batch_size` allocates tensors.
  bool needsNewTensors(uint32_t batch_size) const;

  // The total of firstStepBytes with the name of its largest share, for
  // state made by `factory`, replacing what the ops hold when
  // `replace_existing` is set; and its refusal.
  struct StepBytes {
    uint64_t bytes = 0;
    std::string name = "batch_size";
  };
  StepBytes firstStepShares(const OptimizerFactory& factory, bool replace_existing,
                            const StepBatch& batch) const;
  void checkFirstStep(const OptimizerFactory& factory, bool replace_existing,
                      const StepBatch& batch) const;

  // The entries `tensor` holds for a batch of `batch_size` rows, and
  // whether they carry ids; without a tensor of that batch, those of the
  // tensor a training step allocates for `computation`.
  static std::pair<uint64_t, bool> trainingEntries(const Computation& computation,
                                                   const TensorPtr& tensor, uint32_t batch_size);

  // Reset, loss gradients and the backward pass of one sample.
  void backpropagateSample(uint32_t index_in_batch, uint32_t batch_size);

  TensorList outputTensors() const;

  // Inference in blocks of consecutive samples, for a batch with computations
  // that forward a block at once; the others still run sample by sample.
  void forwardInBlocks(uint32_t batch_size);

  template <class Archive>
  void loadBody(Archive& archive, uint32_t version);
  template <class Archive>
  void loadLegacyBody(Archive& archive);

  void saveFile(const std::string& filename, bool save_metadata, bool with_optimizer);

  ComputationList _inputs;
  ComputationList _outputs;
  ComputationList _labels;
  std::vector<LossPtr> _losses;
  std::vector<OpPtr> _ops;
  ComputationList _computation_order;
  AllocationManager _allocation_manager;
  OptimizerFactoryPtr _optimizer_factory;
  bool _optimizer_initialized = false;
  uint32_t _epochs = 0;
  uint32_t _train_steps = 0;
  std::string _uuid;
  std::string _version;
  uint64_t _total_training_samples = 0;
  bool _serialize_optimizer = false;
  uint32_t _training_state_holds = 0;
  // Counts forceStateReallocation calls, so a hold sees a width change.
  uint64_t _forced_reallocations = 0;
};

using ModelPtr = std::shared_ptr<Model>;

}  // namespace kestrin::vorn

// Version 5 stored the model's fields directly; 6 stores its archive tree.
CEREAL_CLASS_VERSION(kestrin::vorn::Model, 6)
