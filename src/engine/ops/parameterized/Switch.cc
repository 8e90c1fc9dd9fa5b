/*
 * Routes each sample to one of several fully connected ops of equal shape, chosen by the first id
 * in the sample's id vector. `apply` fixes the input order as ids, then data; `forward` and
 * `backpropagate` use the first input to pick the layer and give that layer the rest. Calls that
 * concern the whole op, such as updates, gradient clearing and optimiser set-up, loop over all
 * layers in order. A layer's position in `_fc_ops` is its id, so each way of storing or loading
 * keeps that order, and the list is checked to be non-empty and of one shape before it is used.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameterized/Switch.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>

#include <atomic>
#include <span>
#include <stdexcept>
#include <utility>

#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

namespace {

const std::string kSwitchType = "switch";

// Runs during static initialisation and needs kSwitchType to be built already, so the two
// definitions must keep this order.
const Op::ArchiveReaders::Registration kSwitchReader(kSwitchType, Switch::fromArchive);

std::atomic<uint32_t> switch_count{0};

// Every reader of a switch reads layer 0, so none may be without it.
void checkHasLayers(size_t n_layers) {
  if (n_layers == 0) {
    throw std::invalid_argument("Invalid parameter: n_layers must be greater than 0.");
  }
}

// The tensors around a switch are sized by layer 0, which every layer's
// kernels must fit: layers read from a file are not made alike.
void checkLayers(const std::vector<FullyConnectedPtr>& fc_ops) {
  // Must come first: calling front() on an empty vector is undefined.
  checkHasLayers(fc_ops.size());
  const FullyConnected& first = *fc_ops.front();
  // Starts at 1 because layer 0 is the reference, so a single layer passes. With shapes (10, 4),
  // (10, 4) and (10, 5), the loop throws at i = 2 and names layer 2.
  for (size_t i = 1; i < fc_ops.size(); i++) {
    const FullyConnected& layer = *fc_ops[i];
    if (layer.dim() != first.dim() || layer.inputDim() != first.inputDim()) {
      throw std::invalid_argument("Every layer of a Switch op must have the shape of layer 0, (" +
                                  std::to_string(first.dim()) + ", " +
                                  std::to_string(first.inputDim()) + "), but layer " +
                                  std::to_string(i) + " has shape (" + std::to_string(layer.dim()) +
                                  ", " + std::to_string(layer.inputDim()) + ").");
    }
  }
}

// The inputs a layer sees: all but the ids.
std::span<const ComputationPtr> layerInputs(const ComputationList& inputs) {
  // A view, not a copy, so it is valid only as long as `inputs` is. Inputs of ids, data and labels
  // become data and labels, which puts the data at index 0 for the layer. The list must hold at
  // least one input, or subspan(1) is out of range.
  return std::span<const ComputationPtr>(inputs).subspan(1);
}

}  // namespace

Switch::Switch(std::string name, std::vector<FullyConnectedPtr> fc_ops)
    : Op(std::move(name)), _fc_ops(std::move(fc_ops)) {
  // Checks the member, since the parameter has been moved from. `make` and `fromArchive` both pass
  // through here; the legacy `load` starts from the default constructor and makes the same check
  // itself.
  checkLayers(_fc_ops);
}

std::shared_ptr<Switch> Switch::make(uint32_t n_layers, uint32_t dim, uint32_t input_dim,
                                     float sparsity, const std::string& activation,
                                     const SamplingConfigPtr& sampling_config, bool use_bias,
                                     uint32_t rebuild_hash_tables,
                                     uint32_t reconstruct_hash_functions) {
  // Refuses zero layers before any size is worked out, any name is drawn from the counter or any
  // layer is built.
  checkHasLayers(n_layers);
  const std::string size_name = "n_layers * dim * input_dim";
  // Called for its refusal alone, and the result is dropped. The total is already in bytes, so it
  // is passed as one dimension with an element size of 1. It has to run before the loop below
  // starts allocating.
  util::checkedArrayBytes(
      {allocationBytes(n_layers, dim, input_dim, sparsity, sampling_config, size_name)}, 1,
      size_name);
  std::string name = nextName("switch_", switch_count);
  std::vector<FullyConnectedPtr> fc_ops;
  fc_ops.reserve(n_layers);
  for (uint32_t i = 0; i < n_layers; i++) {
    // Each layer is an op of its own with its own parameters, but all are given the same
    // `sampling_config` pointer.
    fc_ops.push_back(FullyConnected::make(dim, input_dim, sparsity, activation, sampling_config,
                                          use_bias, rebuild_hash_tables,
                                          reconstruct_hash_functions));
  }
  return std::shared_ptr<Switch>(new Switch(std::move(name), std::move(fc_ops)));
}

uint64_t Switch::allocationBytes(uint32_t n_layers, uint32_t dim, uint32_t input_dim,
                                 float sparsity, const SamplingConfigPtr& sampling_config,
                                 const std::string& name) {
  const uint64_t layer =
      FullyConnected::allocationBytes(dim, input_dim, sparsity, sampling_config, name);
  // Adds three parts: the layers, the vector of pointers to them, and the switch object. With 4
  // layers of 1000 bytes each, that is 4000 bytes, plus four pointers, plus the object.
  return util::arrayBytes({n_layers, layer}, 1, name) +
         util::arrayBytes({n_layers}, sizeof(FullyConnectedPtr), name) +
         sharedObjectBytes<Switch>();
}

std::shared_ptr<Switch> Switch::fromArchive(const ar::Archive& archive) {
  const auto& name = archive.getAs<std::string>("name");
  assertOpType(archive, kSwitchType);
  const ar::List& layers = archive.get("fc_ops")->list();
  std::vector<FullyConnectedPtr> fc_ops;
  for (size_t i = 0; i < layers.size(); i++) {
    // The position in the stored list becomes the layer's id, so the order must not change. The
    // constructor then refuses an empty list or unequal shapes.
    fc_ops.push_back(FullyConnected::fromArchive(*layers.at(i)));
  }
  return std::shared_ptr<Switch>(new Switch(name, std::move(fc_ops)));
}

FullyConnected& Switch::layerFor(const ComputationList& inputs, uint32_t index_in_batch) const {
  const VornVector& ids = inputs.at(0)->tensor()->getVector(index_in_batch);
  // A dense vector has no ids to read, and an empty one none at all.
  if (ids.isDense()) {
    throw std::invalid_argument("Switch: expected a sparse id vector but received a dense one.");
  }
  if (ids.len == 0) {
    throw std::invalid_argument("Switch: expected an id vector with at least one active neuron.");
  }
  // Only the first active neuron counts; further ids and the activation values are not read.
  uint32_t id = ids.active_neurons[0];
  // `apply` compares dimensions only, while the ids arrive with the data, so each one is checked
  // before it indexes the vector. With 3 layers, ids 0 to 2 pass and 3 throws. This is a
  // runtime_error, unlike the invalid_argument of the two checks above.
  if (id >= _fc_ops.size()) {
    throw std::runtime_error("Switch: FCID out of range " + std::to_string(id) +
                             "; size = " + std::to_string(_fc_ops.size()));
  }
  return *_fc_ops[id];
}

void Switch::forward(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch, bool training) {
  // The layer is chosen before the arguments are evaluated, so an empty input list throws at at(0)
  // in `layerFor` and never reaches subspan(1).
  layerFor(inputs, index_in_batch).forward(layerInputs(inputs), output, index_in_batch, training);
}

void Switch::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                           uint32_t index_in_batch) {
  // The choice made in `forward` is not remembered but read again from the id vector, so that
  // vector must not change between the two calls, or the gradient goes to another layer.
  layerFor(inputs, index_in_batch).backpropagate(layerInputs(inputs), output, index_in_batch);
}

void Switch::updateParameters(float learning_rate, uint32_t train_steps) {
  for (const FullyConnectedPtr& layer : _fc_ops) {
    layer->updateParameters(learning_rate, train_steps);
  }
}

void Switch::initOptimizer(const std::shared_ptr<OptimizerFactory>& factory,
                           bool replace_existing) {
  for (const FullyConnectedPtr& layer : _fc_ops) {
    layer->initOptimizer(factory, replace_existing);
  }
}

uint64_t Switch::trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                                   const TrainingBatch& batch) const {
  uint64_t bytes = 0;
  for (const FullyConnectedPtr& layer : _fc_ops) {
    // Asks the layer's kernel directly in order to pass this switch's size name instead of the
    // layer's own.
    bytes += layer->kernel()->trainingStepBytes(factory, replace_existing, batch, sizeName());
  }
  return bytes;
}

void Switch::disableSparseParameterUpdates() {
  for (const FullyConnectedPtr& layer : _fc_ops) {
    layer->disableSparseParameterUpdates();
  }
}

void Switch::enableSparseParameterUpdates() {
  for (const FullyConnectedPtr& layer : _fc_ops) {
    layer->enableSparseParameterUpdates();
  }
}

void Switch::clearGradients() {
  for (const FullyConnectedPtr& layer : _fc_ops) {
    layer->clearGradients();
  }
}

void Switch::holdTrainingState(bool hold) {
  // Each layer has to be told, because which one a sample will reach is known only when its id is
  // read.
  for (const FullyConnectedPtr& layer : _fc_ops) {
    layer->holdTrainingState(hold);
  }
}

std::vector<std::vector<float>*> Switch::gradients() {
  std::vector<std::vector<float>*> all;
  // The result is flat, with layer 0's vectors first. If each layer gives two vectors, those of
  // layer 2 start at index 4. `parameters` walks the layers in the same order, and the two must
  // stay in step for their entries to match. The pointers refer to vectors the layers own.
  for (const FullyConnectedPtr& layer : _fc_ops) {
    for (std::vector<float>* gradient : layer->gradients()) {
      all.push_back(gradient);
    }
  }
  return all;
}

std::vector<std::vector<float>*> Switch::parameters() {
  std::vector<std::vector<float>*> all;
  for (const FullyConnectedPtr& layer : _fc_ops) {
    for (std::vector<float>* parameter : layer->parameters()) {
      all.push_back(parameter);
    }
  }
  return all;
}

void Switch::appendParameterValues(std::vector<float>& values) {
  for (const FullyConnectedPtr& layer : _fc_ops) {
    layer->appendParameterValues(values);
  }
}

uint64_t Switch::numParameterValues() {
  uint64_t total = 0;
  for (const FullyConnectedPtr& layer : _fc_ops) {
    total += layer->numParameterValues();
  }
  return total;
}

ComputationPtr Switch::apply(const ComputationList& inputs) {
  // Labels are not passed here; this count covers the ids and the data alone, and makes the
  // unchecked indexing below valid.
  if (inputs.size() != 2) {
    throw std::invalid_argument("Expected Switch op to have two inputs.");
  }
  return apply(inputs[0], inputs[1]);
}

ComputationPtr Switch::apply(const ComputationPtr& id_input, const ComputationPtr& data_input) {
  // One id neuron stands for one layer: a switch of 4 layers needs an id input of dimension 4,
  // whose ids run from 0 to 3.
  if (id_input->dim() != _fc_ops.size()) {
    throw std::invalid_argument(
        "Cannot apply Switch op with n_layers = " + std::to_string(_fc_ops.size()) +
        " to input tensor with dim " + std::to_string(id_input->dim()) + ".");
  }
  const FullyConnected& first = *_fc_ops.front();
  if (data_input->dim() != first.inputDim()) {
    throw std::invalid_argument("Cannot apply Switch op with weight matrix of shape (" +
                                std::to_string(first.dim()) + ", " +
                                std::to_string(first.inputDim()) + ") to input tensor with dim " +
                                std::to_string(data_input->dim()) + ".");
  }
  // The order matters: `layerFor` reads the ids at index 0, and `layerInputs` drops that entry.
  // shared_from_this requires the switch to be owned by a shared_ptr.
  return Computation::make(shared_from_this(), {id_input, data_input});
}

ar::ArchivePtr Switch::toArchive(bool with_optimizer) {
  auto layers = ar::List::make();
  for (const FullyConnectedPtr& layer : _fc_ops) {
    // Appended in layer order, because the archive stores no ids and `fromArchive` takes them from
    // the position in this list.
    layers->append(layer->toArchive(with_optimizer));
  }
  auto map = baseArchive();
  map->set("type", ar::str(kSwitchType));
  map->set("fc_ops", layers);
  return map;
}

void Switch::summary(std::ostream& output, const ComputationList& inputs,
                     const Computation& computation) const {
  output << "Switch(" << name() << "): switch on " << inputs.at(0)->name() << "\n";
  output << "Contains: ";
  // The id input is left out so that layer 0 finds its data first, as it does in `forward`. The
  // at(0) above has already thrown if the list is empty, so begin() + 1 is valid. The computation
  // passed on is the switch's own.
  _fc_ops.front()->summary(output, ComputationList(inputs.begin() + 1, inputs.end()), computation);
  output << "\n";
}

void Switch::setSerializeOptimizer(bool should_serialize_optimizer) {
  for (const FullyConnectedPtr& layer : _fc_ops) {
    layer->setSerializeOptimizer(should_serialize_optimizer);
  }
}

void Switch::freezeHashTables(bool insert_labels_if_not_found) {
  for (const FullyConnectedPtr& layer : _fc_ops) {
    layer->freezeHashTables(insert_labels_if_not_found);
  }
}

void Switch::autotuneRehashRebuild(uint32_t num_batches, uint32_t batch_size) {
  for (const FullyConnectedPtr& layer : _fc_ops) {
    layer->autotuneRehashRebuild(num_batches, batch_size);
  }
}

void Switch::checkLayerId(uint32_t layer_id) const {
  // Both setters call this before they index, since operator[] on a vector makes no range check of
  // its own. The id is unsigned, so the upper bound is enough.
  if (layer_id >= _fc_ops.size()) {
    throw std::invalid_argument(
        "Tried to set weights and biases of layer_id=" + std::to_string(layer_id) +
        " in Switch op with n_layers=" + std::to_string(_fc_ops.size()) + ".");
  }
}

void Switch::setWeights(uint32_t layer_id, const float* weights) {
  checkLayerId(layer_id);
  _fc_ops[layer_id]->setWeights(weights);
}

void Switch::setBiases(uint32_t layer_id, const float* biases) {
  checkLayerId(layer_id);
  _fc_ops[layer_id]->setBiases(biases);
}

template <class Archive>
void Switch::save(Archive& archive) const {
  // The count is cast to a fixed 64-bit type so that its stored width does not depend on the
  // platform's size_t.
  archive(cereal::base_class<Op>(this), static_cast<uint64_t>(_fc_ops.size()));
  // Polymorphic pointers of the op base, as the layers were always stored.
  for (const FullyConnectedPtr& layer : _fc_ops) {
    archive(OpPtr(layer));
  }
}

template <class Archive>
void Switch::load(Archive& archive) {
  // Reads in the order `save` writes: the base op with its name, then the count, then the layers.
  archive(cereal::base_class<Op>(this));
  // A polymorphic pointer record holds at least its 4-byte id.
  std::vector<FullyConnectedPtr> fc_ops(ar::loadCount(archive, sizeof(uint32_t)));
  for (FullyConnectedPtr& layer : fc_ops) {
    OpPtr op;
    archive(op);
    // The cast gives null both for a stored null pointer and for an op of another type, so the one
    // check below refuses both.
    layer = std::dynamic_pointer_cast<FullyConnected>(op);
    if (!layer) {
      throw std::runtime_error(
          "Corrupt archive: a Switch op holds a layer that is not a "
          "FullyConnected op.");
    }
  }
  // Runs on the local list before the member is replaced, so refused layers never reach `_fc_ops`.
  checkLayers(fc_ops);
  _fc_ops = std::move(fc_ops);
}

// `save` and `load` are templates defined in this source file, so they must be instantiated here
// for other files to link against them.
KESTRIN_AR_INSTANTIATE_SAVE_LOAD(Switch)

}  // namespace kestrin::vorn

// The string is what cereal looks up when it reads a stored switch, so renaming the class must not
// change it.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::Switch, "kestrin::vorn::Switch")
