#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/Model.h"

// Explanations of one prediction by the gradients that back-propagation
// leaves on the input: for a sample and a chosen output neuron, how strongly
// the model's loss for that neuron reacts to each input feature. Only models
// with one input and one output, and batches of one sample, are explained.
//
// An explanation uses the model's tensors, so it must not run while the
// model trains, predicts or explains elsewhere. It may run between a training
// step and its parameter update: it leaves the model's parameter gradients,
// gradient logs, touched-row and chunk marks and sample count exactly as it
// found them, so that update (and every later step) is what it would be
// without the explanation.
namespace kestrin::vorn::rca {

struct InputGradients {
  // The input's ids in their order; absent for a dense input.
  std::optional<std::vector<uint32_t>> indices;
  // One per entry of the input, in the same order.
  std::vector<float> gradients;
};

// Explains the neuron the model predicts: the highest activation of a dense
// forward pass, the first of equal ones.
InputGradients explainPrediction(const ModelPtr& model, const TensorList& input_tensors);

// Explains the given output neuron, which must be below the label dimension.
InputGradients explainNeuron(const ModelPtr& model, const TensorList& input_tensors,
                             uint32_t neuron);

// A batch of one holding a copy of the single input sample, with zeroed
// gradients. Refuses ids at or beyond `input_dim`, and dense inputs longer
// than it.
TensorPtr copyInputWithGradients(const TensorList& input_tensors, uint32_t input_dim);

// Trains the model without an update on the prepared input with a label
// that marks only `neuron`, and reads the gradients off the input.
InputGradients computeInputGradients(const ModelPtr& model, const TensorPtr& input,
                                     uint32_t neuron);

}  // namespace kestrin::vorn::rca
