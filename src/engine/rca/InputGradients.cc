/*
 * Explains an output neuron by running one training pass, without an update, on a private copy of
 * the sample and reading the gradients left on that copy. Both entry points check the model and
 * copy the input before they meet in computeInputGradients; explainPrediction first runs a forward
 * pass to choose the neuron. Each pass over the model runs under its own TrainingStateHold, which
 * restores the model's training state when its scope ends.
 */
#include "engine/rca/InputGradients.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kestrin::vorn::rca {

namespace {

// Returns the dimension of the model's only input, and refuses a model with any other number of
// inputs or outputs.
uint32_t singleInputDim(const Model& model) {
  std::vector<uint32_t> input_dims = model.inputDims();
  if (input_dims.size() != 1 || model.outputs().size() != 1) {
    throw std::invalid_argument("RCA is only supported for models with a single input and output.");
  }
  return input_dims.front();
}

}  // namespace

InputGradients explainPrediction(const ModelPtr& model, const TensorList& input_tensors) {
  TensorPtr input = copyInputWithGradients(input_tensors, singleInputDim(*model));
  // Declared outside the block so that this hold has ended before computeInputGradients takes its
  // own.
  uint32_t neuron;
  {
    // Inference too marks what a sparse layer's next update steps.
    Model::TrainingStateHold hold(*model);
    // Without sparsity every output neuron competes for the highest activation, not just a sampled
    // few.
    TensorPtr output = model->forward({input}, /* use_sparsity= */ false).front();
    neuron = output->getVector(0).getHighestActivationId();
  }
  return computeInputGradients(model, input, neuron);
}

InputGradients explainNeuron(const ModelPtr& model, const TensorList& input_tensors,
                             uint32_t neuron) {
  TensorPtr input = copyInputWithGradients(input_tensors, singleInputDim(*model));
  return computeInputGradients(model, input, neuron);
}

TensorPtr copyInputWithGradients(const TensorList& input_tensors, uint32_t input_dim) {
  // The null check must come before the batch size is read through the pointer.
  if (input_tensors.size() != 1 || !input_tensors.front() ||
      input_tensors.front()->batchSize() != 1) {
    throw std::invalid_argument("RCA is only supported for single inputs and batch size 1.");
  }
  const VornVector& given = input_tensors.front()->getVector(0);

  if (given.isDense()) {
    if (given.len > input_dim) {
      throw std::invalid_argument("Received a dense input of length " + std::to_string(given.len) +
                                  " for input with dimension " + std::to_string(input_dim) + ".");
    }
    // A shorter input is accepted: 3 values for dimension 5 fill the first 3 entries, and the
    // explanation then has 5 gradients.
    TensorPtr copy = Tensor::dense(1, input_dim);
    std::copy_n(given.activations, given.len, copy->getVector(0).activations);
    return copy;
  }

  TensorPtr copy = Tensor::sparse(1, input_dim, given.len);
  VornVector& vector = copy->getVector(0);
  // A tensor with as many entries as its dimension is dense and has no room
  // for ids.
  if (vector.isDense()) {
    throw std::invalid_argument("RCA cannot explain a sparse input of " +
                                std::to_string(given.len) + " entries for input with dimension " +
                                std::to_string(input_dim) + ".");
  }
  // Ids keep their order and repeats, so gradient i of the result belongs to entry i of the
  // caller's input.
  for (uint32_t i = 0; i < given.len; i++) {
    uint32_t id = given.active_neurons[i];
    if (id >= input_dim) {
      throw std::invalid_argument("Recieved input index " + std::to_string(id) +
                                  " for input with dimension " + std::to_string(input_dim) + ".");
    }
    vector.active_neurons[i] = id;
  }
  std::copy_n(given.activations, given.len, vector.activations);
  return copy;
}

InputGradients computeInputGradients(const ModelPtr& model, const TensorPtr& input,
                                     uint32_t neuron) {
  std::vector<uint32_t> label_dims = model->labelDims();
  if (label_dims.empty()) {
    throw std::invalid_argument("RCA is only supported for models with labels.");
  }
  // Checked before the label is built, because a dense label is indexed by the neuron directly.
  if (neuron >= label_dims.front()) {
    throw std::invalid_argument("Cannot explain neuron " + std::to_string(neuron) +
                                " for labels with dimension " + std::to_string(label_dims.front()) +
                                ".");
  }
  TensorPtr label = Tensor::sparse(1, label_dims.front(), 1);
  VornVector& marked = label->getVector(0);
  // With a label dimension of 1 the single entry fills the whole dimension, so the label is dense
  // and has no id to set.
  if (marked.isDense()) {
    marked.activations[neuron] = 1.0F;
  } else {
    marked.active_neurons[0] = neuron;
    marked.activations[0] = 1.0F;
  }

  {
    Model::TrainingStateHold hold(*model);
    // Back-propagation writes the input gradients into `input` itself, which outlives the hold, so
    // they can still be read after the model's state is restored.
    model->trainOnBatch({input}, {label});
  }

  const VornVector& explained = input->getVector(0);
  InputGradients result;
  if (!explained.isDense()) {
    result.indices.emplace(explained.active_neurons, explained.active_neurons + explained.len);
  }
  // Copied out, so the result does not depend on the tensor staying alive.
  result.gradients.assign(explained.gradients, explained.gradients + explained.len);
  return result;
}

}  // namespace kestrin::vorn::rca
