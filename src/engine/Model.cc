/*
 * Builds a model from its graph and runs inference, training and parameter access over it.
 * Construction orders the computations, names them and gathers the distinct ops. A batch is
 * installed as input and label tensors, the other tensors are sized, and samples then run in
 * parallel through the computations in order, and in reverse for gradients. Passes over samples go
 * by computation, while parameter work goes by op, so a shared op is updated once. Training a
 * batch only produces gradients; updateParameters applies them and clearGradients is a separate
 * call. The optimizer is set up at its first use, after a memory check.
 */
#include "engine/Model.h"

#include <omp.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "engine/ComputationOrder.h"
#include "utils/ParallelLoop.h"
#include "utils/PhaseTimers.h"
#include "utils/parsing/Validation.h"
#include "utils/random/Uuid.h"
#include "utils/versions/LibraryVersion.h"

namespace kestrin::vorn {

namespace {

// Every sample of a batch runs even when some fail; the failure caught last
// is rethrown afterwards.
constexpr auto kKeepLastFailure = parallel::ErrorCapture::Keep::Last;

// Most samples of one block of blocked inference (at most 64, one bit each).
constexpr uint32_t kRowsPerBlock = 64;

template <class Pointer>
void requireNoNulls(const std::vector<Pointer>& pointers, const std::string& what) {
  for (const Pointer& pointer : pointers) {
    if (!pointer) {
      throw std::invalid_argument("Cannot build a model with a null " + what + ".");
    }
  }
}

std::vector<uint32_t> dimsOf(const ComputationList& computations) {
  std::vector<uint32_t> dims;
  dims.reserve(computations.size());
  for (const ComputationPtr& computation : computations) {
    dims.push_back(computation->dim());
  }
  return dims;
}

}  // namespace

Model::Model(ComputationList inputs, ComputationList outputs, std::vector<LossPtr> losses,
             const ComputationList& additional_labels, OptimizerFactoryPtr optimizer_factory)
    : _inputs(std::move(inputs)),
      _outputs(std::move(outputs)),
      _losses(std::move(losses)),
      _optimizer_factory(std::move(optimizer_factory)),
      _uuid(uuid::getRandomHexString(16)),
      _version(libraryVersion) {
  // The steps below call through these pointers, so nulls are refused first.
  requireNoNulls(_inputs, "input");
  requireNoNulls(_outputs, "output");
  requireNoNulls(_losses, "loss");
  requireNoNulls(additional_labels, "label");
  if (!_optimizer_factory) {
    throw std::invalid_argument("Cannot build a model without an optimizer factory.");
  }

  // The order of these steps matters. Naming needs the labels and the computation order. Attaching
  // labels comes last because it adds inputs to the graph: done earlier, the walk in
  // computationOrder would reach a label that is not among the model's inputs and refuse the
  // model.
  collectLabels(additional_labels);
  _computation_order = vorn::computationOrder(_inputs, _outputs, _losses);
  nameComputations();
  _allocation_manager = AllocationManager(_computation_order);
  collectOps();
  attachLabels();
}

std::shared_ptr<Model> Model::make(ComputationList inputs, ComputationList outputs,
                                   std::vector<LossPtr> losses,
                                   const ComputationList& additional_labels,
                                   OptimizerFactoryPtr optimizer_factory) {
  std::shared_ptr<Model> model(new Model(std::move(inputs), std::move(outputs), std::move(losses),
                                         additional_labels, std::move(optimizer_factory)));
  // Registration needs the shared pointer that owns the model, which does not exist while the
  // constructor runs.
  for (const OpPtr& op : model->_ops) {
    op->registerModel(model);
  }
  return model;
}

void Model::collectLabels(const ComputationList& additional_labels) {
  // Every loss's labels, repeats included: each entry takes a tensor of its
  // own from every training batch.
  for (const LossPtr& loss : _losses) {
    for (ComputationPtr& label : loss->labels()) {
      _labels.push_back(std::move(label));
    }
  }
  for (const ComputationPtr& label : additional_labels) {
    // An additional label that a loss already uses is skipped, so it does not call for a second
    // tensor in each batch.
    if (std::find(_labels.begin(), _labels.end(), label) == _labels.end()) {
      _labels.push_back(label);
    }
  }
}

// One counter runs through inputs, computations and labels. With two inputs and three
// computations, the inputs are tensor_1 and tensor_2, the computations tensor_3 to tensor_5, and
// labels follow. An input or label listed twice keeps its first name, since setName refuses a
// second one.
void Model::nameComputations() {
  uint32_t count = 0;
  std::unordered_set<const Computation*> named;
  auto name = [&](const ComputationPtr& computation) {
    computation->setName("tensor_" + std::to_string(++count));
    named.insert(computation.get());
  };

  for (const ComputationPtr& input : _inputs) {
    if (!named.contains(input.get())) {
      name(input);
    }
  }
  for (const ComputationPtr& computation : _computation_order) {
    if (named.contains(computation.get())) {
      throw std::invalid_argument(
          "A computation must not be used multiple times in the computation "
          "graph.");
    }
    name(computation);
  }
  for (const ComputationPtr& label : _labels) {
    if (!named.contains(label.get())) {
      name(label);
    }
  }
}

void Model::collectOps() {
  std::unordered_map<std::string, const Op*> ops_by_name;
  for (const ComputationPtr& computation : _computation_order) {
    OpPtr op = computation->op();
    // Several computations may share one op, which is then collected once. Two different ops under
    // one name are refused, because getOp and parameterNorms tell ops apart by name.
    auto [entry, is_new] = ops_by_name.emplace(op->name(), op.get());
    if (is_new) {
      _ops.push_back(std::move(op));
    } else if (entry->second != op.get()) {
      throw std::invalid_argument(
          "Found multiple Ops in model with the name '" + op->name() +
          "'. All ops in a model must have unique names. The name of the op "
          "can be updated with `op.name = 'new_name'`.");
    }
  }
}

void Model::attachLabels() {
  for (const LossPtr& loss : _losses) {
    ComputationList outputs = loss->outputsUsed();
    ComputationList labels = loss->labels();
    // Only a loss with exactly one output and one label leaves no doubt which label belongs to the
    // op, so other losses attach nothing.
    if (outputs.size() == 1 && labels.size() == 1 && outputs.front()->op()->takesLabelInput()) {
      outputs.front()->addInput(labels.front());
    }
  }
}

uint32_t Model::setTensors(const ComputationList& computations, const TensorList& tensors,
                           const std::string& what) {
  // Tensors pair with computations by position, so the counts must agree. The shared batch size is
  // returned for sizing the rest of the model.
  if (computations.size() != tensors.size()) {
    throw std::invalid_argument("When preparing the model for the next batch, expected " +
                                std::to_string(computations.size()) + " " + what +
                                " but received " + std::to_string(tensors.size()) + ".");
  }
  if (tensors.empty()) {
    throw std::invalid_argument("Cannot prepare the model for a batch without " + what + ".");
  }
  // A null first tensor gives 0 here only to avoid reading through it; the first turn of the loop
  // then refuses it.
  size_t batch_size = tensors.front() ? tensors.front()->batchSize() : 0;
  for (size_t i = 0; i < tensors.size(); i++) {
    if (!tensors[i]) {
      throw std::invalid_argument("Received a null tensor among the " + what + ".");
    }
    if (tensors[i]->batchSize() != batch_size) {
      throw std::invalid_argument(
          "Expected all " + what + " to have same batch size but received inputs with batch size " +
          std::to_string(batch_size) + " and " + std::to_string(tensors[i]->batchSize()) + ".");
    }
    computations[i]->setTensor(tensors[i]);
  }
  return static_cast<uint32_t>(batch_size);
}

TensorList Model::forward(const TensorList& inputs, bool use_sparsity) {
  // The inputs go in before the other tensors are sized, because an op is handed its inputs when
  // asked for its non-zeros.
  uint32_t batch_size = setTensors(_inputs, inputs, "input batches");
  _allocation_manager.reallocateIfNeeded(batch_size, use_sparsity);
  // Blocked inference for a single sample too, so that a row's results do
  // not depend on the batch it came in.
  if (std::any_of(_computation_order.begin(), _computation_order.end(),
                  [](const ComputationPtr& c) { return c->forwardsRows(); })) {
    forwardInBlocks(batch_size);
    return outputTensors();
  }
  // A single sample, as in online inference, stays on the calling thread.
  parallel::forEach(
      batch_size,
      [this](uint32_t i) {
        for (const ComputationPtr& computation : _computation_order) {
          computation->forward(i, /* training= */ false);
        }
      },
      kKeepLastFailure);
  return outputTensors();
}

void Model::forwardInBlocks(uint32_t batch_size) {
  // Enough blocks for every thread, each small enough that its activations
  // stay cached between the computations.
  const auto threads = static_cast<uint32_t>(std::max(1, omp_get_max_threads()));
  // The batch is shared among the threads, rounding up, and capped at 64. With 8 threads, 20
  // samples give blocks of 3, seven in all, the last holding 2; 1000 samples give 125, cut to 64,
  // so 16 blocks with 40 in the last. The lower bound of 1 keeps the division below valid for an
  // empty batch.
  const uint32_t block = std::clamp((batch_size + threads - 1) / threads, 1U, kRowsPerBlock);
  const uint32_t num_blocks = (batch_size + block - 1) / block;
  parallel::ErrorCapture errors(kKeepLastFailure);
  parallel::forEach(num_blocks, [&](uint32_t b) {
    const uint32_t begin = b * block;
    const uint32_t end = std::min(batch_size, begin + block);
    // As sample by sample, a sample that fails goes no further, and the
    // other samples still run.
    uint64_t failed = 0;
    // The whole block passes through one computation before the next begins, so every input a
    // computation reads is ready for all its rows.
    for (const ComputationPtr& computation : _computation_order) {
      if (computation->forwardsRows()) {
        errors.run([&] { computation->forwardRows(begin, end); });
        continue;
      }
      for (uint32_t i = begin; i < end; i++) {
        // Bit i - begin stands for sample i: in the block starting at 64, sample 70 has bit 6. The
        // mask belongs to one block and so to one thread, and needs no atomics.
        if ((failed >> (i - begin) & 1) == 0) {
          errors.run([&] {
            try {
              computation->forward(i, /* training= */ false);
            } catch (...) {
              failed |= uint64_t{1} << (i - begin);
              // Thrown on so that the capture around this call still records the failure.
              throw;
            }
          });
        }
      }
    }
  });
  errors.rethrowIfAny();
}

TensorList Model::forwardWithLabels(const TensorList& inputs, const TensorList& labels,
                                    bool use_sparsity) {
  // Labels go in before the pass, since an op that takes its label as an input reads it during
  // forward.
  setTensors(_labels, labels, "label batches");
  return forward(inputs, use_sparsity);
}

void Model::trainOnBatch(const TensorList& inputs, const TensorList& labels) {
  uint32_t input_batch = setTensors(_inputs, inputs, "input batches");
  uint32_t label_batch = setTensors(_labels, labels, "label batches");
  // This comes before the reallocation below, so that needsNewTensors still tells whether this
  // step will make tensors, and a step too large for memory is refused before they are made.
  initOptimizerIfNeeded({&inputs, &labels, input_batch, needsNewTensors(input_batch)});
  _total_training_samples += input_batch;
  if (input_batch != label_batch) {
    throw std::invalid_argument("Input batch size and label batch size do not match.");
  }
  _allocation_manager.reallocateIfNeeded(input_batch, /* use_sparsity= */ true);

  phase_timers::Scope timer("batch loop");
  parallel::forEach(
      input_batch,
      [&](uint32_t i) {
        // Each sample runs forward and straight back on one thread, so no sample waits for the
        // rest of the batch. Parameters stay unchanged throughout.
        for (const ComputationPtr& computation : _computation_order) {
          computation->forward(i, /* training= */ true);
        }
        backpropagateSample(i, input_batch);
      },
      kKeepLastFailure);
}

// The backward half of training for a caller that ran forward itself. It works on the tensors that
// pass left behind, so the labels must match its batch size.
void Model::backpropagate(const TensorList& labels) {
  uint32_t batch_size = setTensors(_labels, labels, "label batches");
  // A null input list stands for the tensors already installed, and no new tensors are counted
  // because the forward pass has made them.
  initOptimizerIfNeeded({nullptr, &labels, batch_size, /* new_tensors= */ false});
  _total_training_samples += batch_size;
  if (!_inputs.empty()) {
    const TensorPtr& last_inputs = _inputs.front()->tensor();
    if (!last_inputs) {
      throw std::runtime_error("Cannot backpropagate before a forward pass.");
    }
    // A forward that failed while installing its inputs leaves input tensors
    // that the other computations' tensors were not sized for.
    if (batch_size != last_inputs->batchSize() || batch_size != _allocation_manager.batchSize()) {
      throw std::invalid_argument(
          "Labels provided to backpropagate do not match batch size of last "
          "batch.");
    }
  }

  parallel::forEach(
      batch_size, [&](uint32_t i) { backpropagateSample(i, batch_size); }, kKeepLastFailure);
}

void Model::backpropagateSample(uint32_t index_in_batch, uint32_t batch_size) {
  // Tensors are reused between batches and still hold the gradients of the last one, so the
  // sample's rows are zeroed before the losses write theirs.
  _allocation_manager.resetGradients(index_in_batch);
  for (const LossPtr& loss : _losses) {
    loss->gradients(index_in_batch, batch_size);
  }
  // In reverse order a computation has received the gradients from all its consumers before it
  // passes its own on to its inputs.
  for (auto computation = _computation_order.rbegin(); computation != _computation_order.rend();
       ++computation) {
    (*computation)->backpropagate(index_in_batch);
  }
}

void Model::updateParameters(float learning_rate) {
  // A schedule or callback can hand over a rate the entry point never saw;
  // one non-finite step would make every parameter NaN.
  util::validateFinite(learning_rate, "learning_rate");
  initOptimizerIfNeeded();
  phase_timers::Scope timer("update");
  // Counted once per call, not per op, so every op is given the same step number.
  _train_steps++;
  for (const OpPtr& op : _ops) {
    op->updateTrainableParameters(learning_rate, _train_steps);
  }
}

void Model::clearGradients() {
  for (const OpPtr& op : _ops) {
    op->clearGradients();
  }
}

uint64_t Model::batchBytes(size_t rows, bool use_sparsity, const std::string& rows_name) const {
  // Every tensor is filled during the pass, so they must fit together; each
  // is at most a few times 2^40 bytes, so the sum cannot wrap.
  uint64_t bytes = 0;
  uint64_t sample = 0;
  for (const ComputationPtr& computation : _computation_order) {
    bytes += computation->allocationBytes(rows, use_sparsity, rows_name);
    sample += computation->sampleBytes(use_sparsity);
  }
  // And what the samples running at once allocate on their threads.
  const auto threads = static_cast<uint64_t>(std::max(1, omp_get_max_threads()));
  // No more samples run at once than there are threads or rows: with 8 threads, 2 rows count the
  // per-sample bytes twice and 1000 rows count them 8 times.
  return bytes + std::min<uint64_t>(threads, rows) * sample;
}

void Model::checkBatchFitsInMemory(size_t rows, bool use_sparsity,
                                   const std::string& rows_name) const {
  util::checkedArrayBytes({batchBytes(rows, use_sparsity, rows_name)}, 1, rows_name);
}

Model::TrainingStateHold::TrainingStateHold(Model& model)
    : _model(model),
      _allocation(model._allocation_manager),
      _total_training_samples(model._total_training_samples),
      _forced_reallocations(model._forced_reallocations) {
  // The destructor pairs these tensors with computations by position, so both must walk
  // computationsWithTensors in the same order.
  for (const ComputationPtr& computation : _model.computationsWithTensors()) {
    _tensors.push_back(computation->tensor());
  }
  // Passes under the hold allocate tensors of their own: at the batch's size
  // and sparsity (a batch of one, sparse, as an explanation trains) they
  // would otherwise reuse the batch's tensors and overwrite them.
  _model._allocation_manager = AllocationManager(_model._computation_order);
  // Holds can nest. With two, the count goes 0, 1, 2, 1, 0, and the ops are switched on at the
  // first step and off at the last only.
  if (_model._training_state_holds++ == 0) {
    for (const OpPtr& op : _model._ops) {
      op->holdTrainingState(true);
    }
  }
}

Model::TrainingStateHold::~TrainingStateHold() {
  if (--_model._training_state_holds == 0) {
    for (const OpPtr& op : _model._ops) {
      op->holdTrainingState(false);
    }
  }
  // Tensors return before the allocation record that describes them. A label listed twice was
  // saved twice with the same tensor, so restoring it twice changes nothing.
  const ComputationList computations = _model.computationsWithTensors();
  for (size_t i = 0; i < computations.size(); i++) {
    computations[i]->restoreTensor(_tensors[i]);
  }
  _model._allocation_manager = _allocation;
  // An op's width changed under the hold (a sparsity set by a callback): the
  // tensors put back no longer fit it, so the next batch allocates anew.
  if (_model._forced_reallocations != _forced_reallocations) {
    _model._allocation_manager.forgetAllocation();
  }
  // Samples trained under the hold do not count towards the model's total.
  _model._total_training_samples = _total_training_samples;
}

ComputationList Model::computationsWithTensors() const {
  ComputationList all = _inputs;
  all.insert(all.end(), _labels.begin(), _labels.end());
  all.insert(all.end(), _computation_order.begin(), _computation_order.end());
  return all;
}

uint64_t Model::firstStepBytes(const TensorList& inputs, const TensorList& labels) const {
  // Without a usable first input the batch size is 0, and only the ops' own shares are counted.
  const uint32_t batch_size =
      inputs.empty() || !inputs.front() ? 0 : static_cast<uint32_t>(inputs.front()->batchSize());
  return firstStepShares(*_optimizer_factory, /* replace_existing= */ false,
                         {&inputs, &labels, batch_size, needsNewTensors(batch_size)})
      .bytes;
}

uint64_t Model::optimizerChangeBytes(const OptimizerFactory& factory) const {
  // The empty batch leaves out samples and tensors, so this is the cost of the optimizer state
  // alone, as the ops report it.
  return firstStepShares(factory, /* replace_existing= */ true, {}).bytes;
}

bool Model::needsNewTensors(uint32_t batch_size) const {
  // Training runs with sparsity on, so tensors left by a dense pass must be made anew even when
  // the batch size is the same.
  return _allocation_manager.batchSize() != batch_size || !_allocation_manager.useSparsity();
}

std::pair<uint64_t, bool> Model::trainingEntries(const Computation& computation,
                                                 const TensorPtr& tensor, uint32_t batch_size) {
  // A tensor of the right batch size gives the count directly: 32 rows of 50 non-zeros make 1600
  // entries. When rows differ in length, their lengths are summed, and one sparse row marks the
  // whole tensor as sparse.
  if (tensor && tensor->batchSize() == batch_size) {
    if (tensor->nonzeros()) {
      return {uint64_t{batch_size} * *tensor->nonzeros(), tensor->hasActiveNeurons()};
    }
    uint64_t entries = 0;
    bool sparse = false;
    for (size_t i = 0; i < batch_size; i++) {
      entries += tensor->getVector(i).len;
      sparse = sparse || !tensor->getVector(i).isDense();
    }
    return {entries, sparse};
  }
  const uint64_t dim = computation.dim();
  // With no matching tensor, the count comes from the width the op expects. An op with an unknown
  // number of non-zeros is counted as dense.
  const uint64_t width = std::min<uint64_t>(computation.nonzeros(true).value_or(dim), dim);
  return {batch_size * width, width < dim};
}

Model::StepBytes Model::firstStepShares(const OptimizerFactory& factory, bool replace_existing,
                                        const StepBatch& step) const {
  // The tensors the step sees: the batch's own inputs and labels, and the
  // computations' tensors it keeps.
  std::unordered_map<const Computation*, TensorPtr> tensors;
  auto install = [&](const ComputationList& computations, const TensorList* given) {
    for (size_t i = 0; i < computations.size(); i++) {
      // A null list means the tensors already installed. A given list that is too short yields
      // null for the missing entries, which are then estimated from dimensions, so this can run
      // before setTensors has checked the counts.
      tensors[computations[i].get()] = given == nullptr
                                           ? computations[i]->tensor()
                                           : (i < given->size() ? (*given)[i] : nullptr);
    }
  };
  // When the step makes new tensors, the old ones are left out of the map, so that their row
  // lengths are not taken for those of the coming batch.
  if (!step.new_tensors) {
    install(_computation_order, nullptr);
  }
  install(_inputs, step.inputs);
  install(_labels, step.labels);
  auto entriesOf = [&](const ComputationPtr& computation) {
    auto found = tensors.find(computation.get());
    return trainingEntries(*computation, found == tensors.end() ? nullptr : found->second,
                           step.batch_size);
  };

  // What each op logs, summed over its computations.
  std::unordered_map<const Op*, TrainingBatch> batches;
  if (step.batch_size > 0) {
    for (const ComputationPtr& computation : _computation_order) {
      TrainingBatch& batch = batches[computation->op().get()];
      batch.samples += step.batch_size;
      if (!computation->inputs().empty()) {
        // Only the first input counts as an op's input entries. A label added by attachLabels
        // stands behind it and is not included.
        const auto [entries, sparse] = entriesOf(computation->inputs().front());
        batch.input_entries += entries;
        batch.sparse_inputs = batch.sparse_inputs || sparse;
      }
      batch.output_entries += entriesOf(computation).first;
    }
  }
  // Each share is at most a few times 2^40 bytes, so the sum cannot wrap.
  StepBytes total;
  uint64_t largest = 0;
  auto add = [&](uint64_t bytes, const auto& name) {
    total.bytes += bytes;
    // The name follows the largest single share, and on a tie the earlier one keeps it. It is
    // built only when a share takes the lead.
    if (bytes > largest) {
      largest = bytes;
      total.name = name();
    }
  };
  for (const OpPtr& op : _ops) {
    // With no batch the lookup creates an empty entry, so each op is still asked for its share.
    add(op->trainingStepBytes(factory, replace_existing, batches[op.get()]),
        [&] { return op->sizeName(); });
  }
  if (step.batch_size > 0) {
    // The tensors when the step makes them, and what the samples running
    // at once allocate on their threads.
    const auto threads = static_cast<uint64_t>(std::max(1, omp_get_max_threads()));
    uint64_t bytes = 0;
    for (const ComputationPtr& computation : _computation_order) {
      if (step.new_tensors) {
        bytes +=
            computation->allocationBytes(step.batch_size, /* use_sparsity= */ true, "batch_size");
      }
      bytes += std::min<uint64_t>(threads, step.batch_size) *
               computation->sampleBytes(/* use_sparsity= */ true);
    }
    add(bytes, [] { return std::string("batch_size"); });
  }
  return total;
}

void Model::checkFirstStep(const OptimizerFactory& factory, bool replace_existing,
                           const StepBatch& batch) const {
  // The total decides whether the step is refused; the largest share only lends its name to the
  // refusal.
  const StepBytes step = firstStepShares(factory, replace_existing, batch);
  util::checkedArrayBytes({step.bytes}, 1, step.name);
}

void Model::initOptimizerIfNeeded() { initOptimizerIfNeeded(StepBatch{}); }

void Model::initOptimizerIfNeeded(const StepBatch& batch) {
  if (_optimizer_initialized) {
    return;
  }
  checkFirstStep(*_optimizer_factory, /* replace_existing= */ false, batch);
  // Ops that already hold state, read from a checkpoint, keep it.
  for (const OpPtr& op : _ops) {
    op->initOptimizer(_optimizer_factory, /* replace_existing= */ false);
  }
  // Set only after every op has succeeded, so after a failure the next call tries again, and ops
  // already set up keep their state.
  _optimizer_initialized = true;
}

void Model::changeOptimizer(OptimizerFactoryPtr optimizer_factory) {
  if (!optimizer_factory) {
    throw std::invalid_argument("Cannot change to a null optimizer factory.");
  }
  // Checked before any op is touched, so a change too large for memory leaves the current
  // optimizer state in place.
  checkFirstStep(*optimizer_factory, /* replace_existing= */ true, {});
  for (const OpPtr& op : _ops) {
    op->initOptimizer(optimizer_factory, /* replace_existing= */ true);
  }
  // Stored last, once all ops have accepted it. The initialised flag is not set here; a later
  // first step calls initOptimizer again without replacing what the ops now hold.
  _optimizer_factory = std::move(optimizer_factory);
}

ParameterList Model::parameters() const {
  ParameterList all;
  for (const OpPtr& op : _ops) {
    for (std::vector<float>* parameter : op->parameters()) {
      all.push_back(parameter);
    }
  }
  return all;
}

ParameterList Model::gradients() {
  // Asking for gradients may set up the optimizer first, which is why this method is not const
  // while parameters is.
  initOptimizerIfNeeded();
  ParameterList all;
  for (const OpPtr& op : _ops) {
    for (std::vector<float>* gradient : op->gradients()) {
      all.push_back(gradient);
    }
  }
  return all;
}

std::vector<float> Model::getFlattenedParameters() const {
  std::vector<float> values;
  // Reserving the full count avoids regrowing a large array. For values to survive a round trip
  // through setFlattenedParameters, each op must append them in the order in which it lists its
  // parameters.
  values.reserve(numParams());
  for (const OpPtr& op : _ops) {
    op->appendParameterValues(values);
  }
  return values;
}

std::vector<float> Model::getFlattenedGradients() { return concatenateValues(gradients()); }

void Model::setFlattenedParameters(const float* values, uint64_t n) {
  setValues(parameters(), values, n);
  // Sparse layers must choose their neurons by the new weights.
  for (const OpPtr& op : _ops) {
    op->reconstructOwnHashFunctions();
  }
}

void Model::setFlattenedGradients(const float* values, uint64_t n) {
  setValues(gradients(), values, n);
}

uint64_t Model::numParams() const {
  uint64_t total = 0;
  for (const OpPtr& op : _ops) {
    total += op->numParameterValues();
  }
  return total;
}

void Model::disableSparseParameterUpdates() {
  for (const OpPtr& op : _ops) {
    op->disableSparseParameterUpdates();
  }
}

void Model::enableSparseParameterUpdates() {
  for (const OpPtr& op : _ops) {
    op->enableSparseParameterUpdates();
  }
}

void Model::freezeHashTables(bool insert_labels_if_not_found) {
  for (const OpPtr& op : _ops) {
    op->freezeOwnHashTables(insert_labels_if_not_found);
  }
}

void Model::unfreezeHashTables() {
  for (const OpPtr& op : _ops) {
    op->unfreezeOwnHashTables();
  }
}

std::unordered_map<std::string, double> Model::parameterNorms() const {
  std::unordered_map<std::string, double> norms;
  for (const OpPtr& op : _ops) {
    for (const auto& [name, value] : op->parameterNorms()) {
      // The key joins the op's name and the norm's own, so a norm called weights of an op called
      // fc becomes fc_weights.
      norms[op->name() + "_" + name] = value;
    }
  }
  return norms;
}

void Model::forceStateReallocation() {
  // The count lets a TrainingStateHold see on release that widths changed while it was active, and
  // that its saved tensors no longer fit.
  _forced_reallocations++;
  _allocation_manager.forceReallocation();
}

std::vector<OpPtr> Model::opExecutionOrder() const {
  std::vector<OpPtr> ops;
  ops.reserve(_computation_order.size());
  // An op shared by several computations appears once for each of them, unlike in the list of
  // distinct ops.
  for (const ComputationPtr& computation : _computation_order) {
    ops.push_back(computation->op());
  }
  return ops;
}

ComputationList Model::allComputations() const {
  // Labels are left out here, unlike in computationsWithTensors, so the summary does not show
  // them.
  ComputationList all = _inputs;
  all.insert(all.end(), _computation_order.begin(), _computation_order.end());
  return all;
}

std::vector<uint32_t> Model::inputDims() const { return dimsOf(_inputs); }

std::vector<uint32_t> Model::labelDims() const { return dimsOf(_labels); }

OpPtr Model::getOp(const std::string& name) const {
  for (const OpPtr& op : _ops) {
    if (op->name() == name) {
      return op;
    }
  }
  throw std::invalid_argument("Could not find op with name '" + name + "'.");
}

ComputationPtr Model::getComputation(const std::string& name) const {
  // Only computations that run an op on inputs are searched, so the name of a model input or a
  // label is refused as not found.
  for (const ComputationPtr& computation : _computation_order) {
    if (computation->name() == name) {
      return computation;
    }
  }
  throw std::invalid_argument("Could not find computation with name '" + name + "'.");
}

std::string Model::summary(bool print) const {
  std::ostringstream text;
  text << "\n===================== Model =====================\n";
  for (const ComputationPtr& computation : allComputations()) {
    computation->summary(text);
    text << "\n";
  }
  text << "Total Paramters: " << numParams() << "\n";
  text << "kestrin Version: " << _version << "\n";
  text << "=================================================\n";
  if (print) {
    std::cout << text.str() << std::endl;
  }
  return text.str();
}

TensorList Model::outputTensors() const {
  TensorList tensors;
  tensors.reserve(_outputs.size());
  for (const ComputationPtr& output : _outputs) {
    // These are the tensors the computations themselves hold. A later batch of the same size and
    // sparsity reuses and overwrites them, so a caller that needs the values longer must copy
    // them.
    tensors.push_back(output->tensor());
  }
  return tensors;
}

}  // namespace kestrin::vorn
