#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <cereal/types/string.hpp>

#include "archive/ArchiveTree.h"
#include "engine/Computation.h"
#include "engine/ObjectBytes.h"
#include "engine/Tensor.h"
#include "engine/TrainingBatch.h"
#include "engine/ops/ParameterNorms.h"
#include "utils/TypeRegistry.h"

namespace kestrin::vorn {

class Model;
class OptimizerFactory;

// The operation behind every node of a model graph. The model drives ops only
// through this interface: per-sample passes inside its parallel loop over a
// batch, parameter updates, optimiser set-up, tensor sizing, summaries and
// saving.
//
// Every concrete op derives, as a second base, from
// std::enable_shared_from_this over its own class, is created inside a
// shared pointer by its `make`, and hands that pointer to the computations
// its `apply` creates. An op that draws default names keeps a process-wide
// counter of its own kind (see `nextName`), and registers its archive reader
// under its "type" word from its own file (see `ArchiveReaders`).
class Op {
 public:
  using ArchiveReaders = TypeRegistry<Op, const ar::Archive&>;

  virtual ~Op() = default;

  // Computes sample `index_in_batch` of `output` from the inputs' vectors of
  // that sample. Called concurrently for different samples: it writes only
  // that sample's vectors, and makes its own additions to shared parameter
  // gradients safe.
  virtual void forward(const ComputationList& inputs, const TensorPtr& output,
                       uint32_t index_in_batch, bool training) = 0;

  // Whether, for inference into `output` from these inputs, the op has a
  // kernel that computes a range of samples faster than one at a time
  // (typically by reading its weights once for the range).
  virtual bool forwardsRows(const ComputationList& inputs, const Tensor& output) const {
    return false;
  }

  // Inference of samples [begin, end) at once, where `forwardsRows` said so;
  // called concurrently for disjoint ranges. The results equal the per-sample
  // ones up to the order in which the kernel sums.
  virtual void forwardRows(const ComputationList& inputs, const TensorPtr& output, uint32_t begin,
                           uint32_t end) {}

  // Adds the gradients of sample `index_in_batch` into the inputs' vectors
  // of that sample and accumulates the op's parameter gradients.
  virtual void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                             uint32_t index_in_batch) = 0;

  // One optimiser step, unless the op is frozen (not trainable).
  void updateTrainableParameters(float learning_rate, uint32_t train_steps);

  // `train_steps` counts the model's updates including this one.
  virtual void updateParameters(float learning_rate, uint32_t train_steps) = 0;

  // Creates per-parameter optimiser state when there is none or when
  // `replace_existing` is set.
  virtual void initOptimizer(const std::shared_ptr<OptimizerFactory>& factory,
                             bool replace_existing) = 0;

  // The bytes that `initOptimizer(factory, replace_existing)` and a first
  // training step over `batch` allocate beyond what the op holds: the
  // gradient arrays and optimiser state it lacks (all of the state when
  // replacing it), its per-thread marks and gradient logs; 0 for an op
  // without parameters. A size past util::arrayBytes' bound is refused
  // naming `sizeName()`. For the model's memory check of a first step.
  virtual uint64_t trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                                     const TrainingBatch& batch) const {
    return 0;
  }

  // The most bytes one sample's passes through the op allocate on their
  // thread beyond the batch's tensors (freed when the sample is done, or
  // kept for the thread's next), for the memory checks of a batch.
  virtual uint64_t sampleBytes(const ComputationList& inputs, bool use_sparsity) const { return 0; }

  // What sized the op, as the memory check of its training state names it:
  // the option a model builder sized it by (`setSizeName`), else the op's
  // own parameters. The builder's name is not saved with the op.
  std::string sizeName() const { return _size_name.value_or(ownSizeName()); }
  void setSizeName(std::string name) { _size_name = std::move(name); }

  virtual uint32_t dim() const = 0;

  // Active output neurons per sample, or empty when the op cannot tell.
  virtual std::optional<uint32_t> nonzeros(const ComputationList& inputs,
                                           bool use_sparsity) const = 0;

  virtual void disableSparseParameterUpdates() = 0;
  virtual void enableSparseParameterUpdates() = 0;

  // While `hold` is set, the op's per-sample passes leave its training state
  // as they find it: they gather no parameter gradients, log and mark
  // nothing, and keep nothing for the next update to read; backpropagate
  // only adds into its inputs' gradients. An explanation trains on a sample
  // this way between the backward pass and the update of a batch without
  // reaching that update. Set between batches; ops without training state
  // ignore it.
  virtual void holdTrainingState(bool hold) {}

  // Drops the parameter gradients gathered since the last update, so that
  // the next update applies none of them: every gradient vector back to 0.
  // Ops that mark touched rows, columns or chunks clear the marks as well.
  virtual void clearGradients();

  // The op's gradient and parameter vectors, corresponding element by
  // element, in a fixed order per class.
  virtual std::vector<std::vector<float>*> gradients() = 0;
  virtual std::vector<std::vector<float>*> parameters() = 0;

  // The values of `parameters` in its order, appended to `values`, and
  // their number, read without changing how the op stores them: handing
  // out its arrays can make an op reorder them (a fully connected layer
  // held input-major), which would change the rounding of what it computes.
  virtual void appendParameterValues(std::vector<float>& values);
  virtual uint64_t numParameterValues();

  // Checks the inputs and returns a new computation over this op.
  virtual ComputationPtr apply(const ComputationList& inputs) = 0;

  // The op's archive map, starting from `baseArchive`, with a "type" word.
  // Not const: parameter nodes keep the op itself alive until written.
  virtual ar::ArchivePtr toArchive(bool with_optimizer) = 0;

  // One line describing the op, its computations by name and its settings,
  // without a line end.
  virtual void summary(std::ostream& output, const ComputationList& inputs,
                       const Computation& computation) const = 0;

  // Whether the legacy binary body includes optimiser state.
  virtual void setSerializeOptimizer(bool should_serialize_optimizer) {}

  // A model that uses the op; kept only by ops that must ask their models to
  // reallocate tensors.
  virtual void registerModel(const std::weak_ptr<Model>& model) {}

  virtual ParameterNorms parameterNorms() const { return {}; }

  // Whether the op's output, when one loss trains it against one label
  // computation, gets that label as a further input from the model: layers
  // that put a sample's labels among their active neurons while training.
  virtual bool takesLabelInput() const { return false; }

  // Upkeep of the hash tables that choose a sparse layer's active neurons,
  // for the tables an op owns itself. The model and the trainer apply these
  // to every op they hold directly; only an op that owns such tables
  // overrides them, so an op that merely wraps other ops (a switch between
  // layers, whose own freezeHashTables and autotuneRehashRebuild reach its
  // layers) is left alone, as callers expect.
  virtual void freezeOwnHashTables(bool insert_labels_if_not_found) {}
  virtual void unfreezeOwnHashTables() {}

  // Retunes how often the tables are rebuilt to an epoch of `num_batches`
  // batches of `batch_size`.
  virtual void autotuneOwnRehashRebuild(uint32_t num_batches, uint32_t batch_size) {}

  // Draws new hash functions, for tables whose weights were just replaced.
  virtual void reconstructOwnHashFunctions() {}

  const std::string& name() const { return _name; }
  void setName(std::string name) { _name = std::move(name); }

  bool trainable() const { return _trainable; }
  void setTrainable(bool trainable) { _trainable = trainable; }

  // A new map holding "name", which every `toArchive` starts from.
  std::shared_ptr<ar::Map> baseArchive() const;

  // Rebuilds an op by its archive's "type" word through the registered
  // readers.
  static std::shared_ptr<Op> fromArchive(const ar::Archive& archive);

  // The readers `fromArchive` chooses from, made on first use.
  static ArchiveReaders& archiveReaders();

  // The first step of every op reader.
  static void assertOpType(const ar::Archive& archive, const std::string& expected_type);

  // The op's share of every legacy binary body: the name alone.
  template <class Archive>
  void save(Archive& archive) const {
    archive(_name);
  }
  template <class Archive>
  void load(Archive& archive) {
    archive(_name);
  }

 protected:
  // Named "unnamed-op".
  Op() = default;
  explicit Op(std::string name) : _name(std::move(name)) {}

  // `prefix` followed by the next value of the op kind's counter, so the
  // first op of a kind in a process gets number 1.
  static std::string nextName(const std::string& prefix, std::atomic<uint32_t>& counter);

  // The parameters that size the op, as its constructor's memory check
  // names them.
  virtual std::string ownSizeName() const { return "dim"; }

 private:
  std::string _name = "unnamed-op";
  bool _trainable = true;
  std::optional<std::string> _size_name;
};

using OpPtr = std::shared_ptr<Op>;

}  // namespace kestrin::vorn
