/*
 * Adapts a fully connected layer to the op interface: most calls are passed on to the shared
 * kernel, while the op itself keeps the index schedule and the models that use it. Each per-sample
 * pass picks the vectors at its batch index, with the data at input 0 and any labels at input 1.
 * Once a batch's samples have gone forward and back, updateParameters changes the layer and then
 * advances the schedule. Ops are created by make, or read back through fromArchive or the cereal
 * load. A sparsity change travels the other way, from the op to its registered models.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameterized/FullyConnected.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>

#include <algorithm>
#include <atomic>
#include <ios>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/Model.h"
#include "engine/layers/FullyConnectedLayerConfig.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

namespace {

// Written by toArchive, checked by fromArchive and used as the reader's key, so changing it would
// make stored archives unreadable.
const std::string kFullyConnectedType = "fc";

// Must stay below the type string: within one source file, globals are initialised in order of
// definition.
const Op::ArchiveReaders::Registration kFullyConnectedReader(kFullyConnectedType,
                                                             FullyConnected::fromArchive);

// Atomic because ops may be made on several threads. Ops read from an archive keep their stored
// name and do not advance it.
std::atomic<uint32_t> fc_count{0};

// Epochs of at least this many samples rebuild less often.
constexpr uint32_t kLargeEpochSamples = 100000;

}  // namespace

// The model list starts empty, so setSparsity has no model to notify until registerModel is
// called.
FullyConnected::FullyConnected(std::string name, std::shared_ptr<FullyConnectedLayer> kernel,
                               uint32_t rebuild_hash_tables, uint32_t reconstruct_hash_functions)
    : Op(std::move(name)),
      _kernel(std::move(kernel)),
      _schedule(rebuild_hash_tables, reconstruct_hash_functions) {}

std::shared_ptr<FullyConnected> FullyConnected::make(uint32_t dim, uint32_t input_dim,
                                                     float sparsity, const std::string& activation,
                                                     SamplingConfigPtr sampling_config,
                                                     bool use_bias, uint32_t rebuild_hash_tables,
                                                     uint32_t reconstruct_hash_functions) {
  // The number is taken before the configuration is checked, so a refused call leaves a gap in the
  // names.
  std::string name = nextName("fc_", fc_count);
  // The autotuner has no rule for a sparsity outside (0, 1], which the layer
  // configuration refuses.
  if (!sampling_config && sparsity > 0.0F && sparsity <= 1.0F) {
    sampling_config = DWTASamplingConfig::autotune(dim, sparsity, /* experimental= */ false);
  }
  FullyConnectedLayerConfig config(dim, sparsity, activation, std::move(sampling_config));
  auto kernel = std::make_shared<FullyConnectedLayer>(
      config, input_dim, /* disable_sparse_parameter_updates= */ false, use_bias);
  // The constructor is private, which std::make_shared cannot reach. Shared ownership is required,
  // since apply and toArchive call shared_from_this.
  return std::shared_ptr<FullyConnected>(new FullyConnected(
      std::move(name), std::move(kernel), rebuild_hash_tables, reconstruct_hash_functions));
}

uint64_t FullyConnected::sampleBytes(const ComputationList& inputs, bool use_sparsity) const {
  // The label input, once a batch installed it, bounds the labels a query
  // puts first.
  uint32_t labels = 0;
  if (inputs.size() > 1 && inputs[1]->tensor()) {
    const Tensor& tensor = *inputs[1]->tensor();
    // The longest label vector of the batch is taken, so one figure covers each of its samples:
    // label counts of 2, 5 and 1 give queryBytes(5).
    for (size_t i = 0; i < tensor.batchSize(); i++) {
      labels = std::max(labels, tensor.getVector(i).len);
    }
  }
  return use_sparsity ? _kernel->queryBytes(labels) : 0;
}

uint64_t FullyConnected::checkedBytes(uint32_t dim, uint32_t input_dim, float sparsity,
                                      const SamplingConfigPtr& sampling_config,
                                      const std::string& name) {
  // The total is already in bytes, hence the single entry and the factor of 1.
  return util::checkedArrayBytes({allocationBytes(dim, input_dim, sparsity, sampling_config, name)},
                                 1, name);
}

uint64_t FullyConnected::allocationBytes(uint32_t dim, uint32_t input_dim, float sparsity,
                                         const SamplingConfigPtr& sampling_config,
                                         const std::string& name) {
  uint64_t bytes = FullyConnectedLayer::allocationBytes(dim, input_dim, name) +
                   sharedObjectBytes<FullyConnected>();
  // Only a sparse layer builds an index; any other sparsity is refused.
  if (sparsity > 0.0F && sparsity < 1.0F) {
    // The same fallback as in make, so the estimate is for the index that make would build from
    // these arguments.
    const SamplingConfigPtr used =
        sampling_config ? sampling_config
                        : DWTASamplingConfig::autotune(dim, sparsity, /* experimental= */ false);
    bytes += used->indexBytes(dim, input_dim, name);
  }
  return bytes;
}

std::shared_ptr<FullyConnected> FullyConnected::fromArchive(const ar::Archive& archive) {
  const auto& name = archive.getAs<std::string>("name");
  std::shared_ptr<FullyConnectedLayer> kernel = FullyConnectedLayer::fromArchive(archive);
  auto rebuild_hash_tables = static_cast<uint32_t>(archive.getAs<uint64_t>("rebuild_hash_tables"));
  auto reconstruct_hash_functions =
      static_cast<uint32_t>(archive.getAs<uint64_t>("reconstruct_hash_functions"));
  // Checked after the reads above, so an archive that fails one of them reports that error rather
  // than the wrong type.
  assertOpType(archive, kFullyConnectedType);
  return std::shared_ptr<FullyConnected>(
      new FullyConnected(name, std::move(kernel), rebuild_hash_tables, reconstruct_hash_functions));
}

void FullyConnected::forward(std::span<const ComputationPtr> inputs, const TensorPtr& output,
                             uint32_t index_in_batch, bool training) {
  const VornVector* labels = nullptr;
  // Outside training the labels stay null even when the label input is attached, so they cannot
  // influence which neurons a prediction activates.
  if (training && inputs.size() == 2) {
    labels = &inputs[1]->tensor()->getVector(index_in_batch);
  }
  _kernel->forward(inputs[0]->tensor()->getVector(index_in_batch),
                   output->getVector(index_in_batch), labels);
}

bool FullyConnected::forwardsRows(const ComputationList& inputs, const Tensor& output) const {
  // Only the first vector of each tensor is examined, as a cheap guess for the whole batch;
  // forwardRows still checks each input row. The null and empty tests must come before
  // getVector(0).
  const TensorPtr& input = inputs[0]->tensor();
  return output.batchSize() > 0 && output.getVector(0).isDense() && input &&
         input->batchSize() > 0 && input->getVector(0).isDense() && _kernel->forwardsDenseRows();
}

void FullyConnected::forwardRows(const ComputationList& inputs, const TensorPtr& output,
                                 uint32_t begin, uint32_t end) {
  Tensor& input = *inputs[0]->tensor();
  std::vector<const VornVector*> dense_inputs;
  std::vector<VornVector*> dense_outputs;
  dense_inputs.reserve(end - begin);
  dense_outputs.reserve(end - begin);
  for (uint32_t i = begin; i < end; i++) {
    // Both lists grow together, so equal positions belong to the same sample. For rows 4 up to 8
    // with row 6 sparse, rows 4, 5 and 7 are collected for the single call below, and row 6 is
    // forwarded here on its own.
    if (input.getVector(i).isDense()) {
      dense_inputs.push_back(&input.getVector(i));
      dense_outputs.push_back(&output->getVector(i));
    } else {
      forward(inputs, output, i, /* training= */ false);
    }
  }
  _kernel->forwardDenseRows(dense_inputs, dense_outputs);
}

void FullyConnected::backpropagate(std::span<const ComputationPtr> inputs, const TensorPtr& output,
                                   uint32_t index_in_batch) {
  VornVector& input = inputs[0]->tensor()->getVector(index_in_batch);
  VornVector& sample = output->getVector(index_in_batch);
  if (input.hasGradients()) {
    _kernel->backpropagate(input, sample);
  } else {
    _kernel->backpropagateInputLayer(input, sample);
  }
}

void FullyConnected::updateParameters(float learning_rate, uint32_t train_steps) {
  _kernel->updateParameters(learning_rate, train_steps);
  // Runs after the update so that a rebuild due at this step indexes the new weights, not the ones
  // just replaced.
  _schedule.afterUpdate(*_kernel);
}

void FullyConnected::initOptimizer(const std::shared_ptr<OptimizerFactory>& factory,
                                   bool replace_existing) {
  _kernel->initOptimizer(factory, replace_existing);
}

std::optional<uint32_t> FullyConnected::nonzeros(const ComputationList&, bool use_sparsity) const {
  return static_cast<uint32_t>(use_sparsity ? _kernel->sparseDim() : _kernel->dim());
}

// The pointers lead into the layer's own arrays, in the same order as parameters(), so equal
// positions pair a gradient with its parameter.
std::vector<std::vector<float>*> FullyConnected::gradients() {
  return {&_kernel->weightGradients(), &_kernel->biasGradients()};
}

std::vector<std::vector<float>*> FullyConnected::parameters() {
  return {&_kernel->weights(), &_kernel->biases()};
}

ComputationPtr FullyConnected::apply(const ComputationList& inputs) {
  if (inputs.empty() || inputs.size() > 2) {
    throw std::invalid_argument("Expected FullyConnected op to have one or input.");
  }
  return apply(inputs.front());
}

ComputationPtr FullyConnected::apply(const ComputationPtr& input) {
  if (input->dim() != _kernel->inputDim()) {
    throw std::invalid_argument("Cannot apply FullyConnected op with weight matrix of shape (" +
                                std::to_string(_kernel->dim()) + ", " +
                                std::to_string(_kernel->inputDim()) +
                                ") to input tensor with dim " + std::to_string(input->dim()) + ".");
  }
  // Throws std::bad_weak_ptr if the op is not owned by a shared_ptr.
  return Computation::make(shared_from_this(), {input});
}

ar::ArchivePtr FullyConnected::toArchive(bool with_optimizer) {
  std::shared_ptr<FullyConnected> self = shared_from_this();
  auto map = baseArchive();
  map->set("type", ar::str(kFullyConnectedType));
  _kernel->addToArchive(*map, self, with_optimizer);
  map->set("rebuild_hash_tables", ar::u64(_schedule.rebuildHashTables()));
  map->set("reconstruct_hash_functions", ar::u64(_schedule.reconstructHashFunctions()));
  return map;
}

void FullyConnected::summary(std::ostream& output, const ComputationList& inputs,
                             const Computation& computation) const {
  output << "FullyConnected(" << name() << "): " << inputs.at(0)->name() << " -> "
         << computation.name() << " [dim=" << _kernel->dim() << ", sparsity=" << _kernel->sparsity()
         << ", activation=" << activationFunctionToStr(_kernel->activation());
  // Printed only when the bias is off, so a summary without it means that the layer uses one.
  if (!_kernel->useBias()) {
    output << ", bias=" << std::boolalpha << false;
  }
  _schedule.summarizeSampling(output, *_kernel);
  output << "]";
}

void FullyConnected::registerModel(const std::weak_ptr<Model>& model) {
  std::shared_ptr<Model> live = model.lock();
  for (const std::weak_ptr<Model>& known : _models) {
    // The test of `live` matters: an expired argument and an expired entry both lock to null and
    // would otherwise compare equal. Listing a model once makes setSparsity reallocate it once.
    if (live && known.lock() == live) {
      return;
    }
  }
  _models.push_back(model);
}

ParameterNorms FullyConnected::parameterNorms() const {
  FullyConnectedLayer& layer = *_kernel;
  // Both optimisers are needed: with only one present, neither gradient is reported.
  bool has_optimizers = layer.weightOptimizer() && layer.biasOptimizer();
  ParameterNorms norms;
  appendParameterNorms(std::as_const(layer).weights(), "weight", norms);
  if (has_optimizers) {
    appendParameterNorms(layer.weightGradients(), "weight_grad", norms);
  }
  if (layer.useBias()) {
    appendParameterNorms(layer.biases(), "bias", norms);
    if (has_optimizers) {
      appendParameterNorms(layer.biasGradients(), "bias_grad", norms);
    }
  }
  return norms;
}

void FullyConnected::autotuneRehashRebuild(uint32_t num_batches, uint32_t batch_size) {
  // The division rounds down, and the lower bound of 1 keeps short epochs from yielding an
  // interval of 0: 3 batches give 1, 10 give 2.
  uint32_t reconstruct = num_batches < 4 ? 1 : num_batches / 4;
  // In 64 bits: an epoch of 2^32 samples or more is a large one.
  const uint64_t samples = uint64_t{num_batches} * batch_size;
  uint32_t rebuilds_per_epoch = samples >= kLargeEpochSamples ? 100 : 20;
  // For example, 1000 batches of 64 are 64000 samples, so 20 rebuilds, one every 50 batches; with
  // batches of 128 the 128000 samples call for 100 rebuilds, one every 10 batches. Fewer batches
  // than rebuilds means one per batch.
  uint32_t rebuild = num_batches < rebuilds_per_epoch ? 1 : num_batches / rebuilds_per_epoch;
  _schedule.setIntervals(rebuild, reconstruct);
}

void FullyConnected::setSparsity(float sparsity, bool rebuild_hash_tables,
                                 bool experimental_autotune) {
  // The strong pointers keep these models alive to the end of the call, so the check and the
  // reallocation see the same set.
  std::vector<std::shared_ptr<Model>> live_models;
  for (const std::weak_ptr<Model>& model : _models) {
    if (std::shared_ptr<Model> live = model.lock()) {
      live_models.push_back(std::move(live));
    }
  }
  // Refused before the layer changes: a model's sparse rows need a neuron
  // each, and a layer left at such a sparsity would fail every sparse pass
  // of its models from then on.
  const bool sparse = sparsity > 0.0F && sparsity < 1.0F;
  if (sparse && !live_models.empty() &&
      FullyConnectedLayer::sparseDimFor(_kernel->dim(), sparsity) == 0) {
    throw std::invalid_argument("Cannot allocate tensor with 0 nonzeros.");
  }
  _kernel->setSparsity(sparsity, rebuild_hash_tables, experimental_autotune);
  // Must follow the layer's change, because nonzeros answers from the layer's current sparse
  // dimension. If the layer throws, no model is touched.
  for (const std::shared_ptr<Model>& model : live_models) {
    model->forceStateReallocation();
  }
}

template <class Archive>
void FullyConnected::save(Archive& archive) const {
  // The layer's own save refuses, after its pointer id is written.
  archive(cereal::base_class<Op>(this), _kernel);
}

template <class Archive>
void FullyConnected::load(Archive& archive) {
  // The layer and schedule are read into locals, so a failed read leaves both members as they
  // were; the base part goes straight into the op. The order of the reads is the stored format.
  std::shared_ptr<FullyConnectedLayer> kernel;
  HashTableSchedule<uint32_t> schedule;
  archive(cereal::base_class<Op>(this), kernel, schedule);
  // A null shared pointer can be stored and loads without error, but the other methods dereference
  // the layer unchecked.
  if (!kernel) {
    throw std::runtime_error("Corrupt archive: a FullyConnected op has no layer.");
  }
  _kernel = std::move(kernel);
  _schedule = schedule;
}

// The save and load templates are defined in this source file, so they must be instantiated here
// for other files to link against them.
KESTRIN_AR_INSTANTIATE_SAVE_LOAD(FullyConnected)

}  // namespace kestrin::vorn

// Cereal stores this string to identify the type behind a base pointer, so it must stay as it is
// even though it differs from the C++ name. Registration covers the archives whose headers are
// included above it.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::FullyConnected,
                               "kestrin::vorn::nn::ops::FullyConnected")
