/*
 * Pairs the entries of an output with those of its labels by neuron id and leaves the formula for
 * each pair to the subclass. The gradients are written into the output vector itself, while the
 * loss is only summed and returned. Archiving comes in two forms: a map that refers to both
 * computations by name, and the cereal body that holds the computations themselves.
 */
#include "archive/BinaryArchives.h"

#include "engine/loss/ComparativeLoss.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>

#include <algorithm>
#include <stdexcept>

namespace kestrin::vorn {

ComparativeLoss::ComparativeLoss(ComputationPtr output, ComputationPtr labels)
    : _output(std::move(output)), _labels(std::move(labels)) {
  // Reads the members, since the parameters have been moved from.
  if (_output->dim() != _labels->dim()) {
    throw std::invalid_argument("Cannot have comparative loss between output of dimension " +
                                std::to_string(_output->dim()) + " and labels of dimension " +
                                std::to_string(_labels->dim()) + ".");
  }
}

void ComparativeLoss::gradients(uint32_t index_in_batch, uint32_t batch_size) {
  VornVector& output = _output->tensor()->getVector(index_in_batch);
  const VornVector& labels = _labels->tensor()->getVector(index_in_batch);

  if (output.isDense() && !labels.isDense()) {
    // Every label entry is placed once instead of scanning the labels for
    // every neuron. Placing them last to first lets the first of repeated ids
    // win, as a scan from the start would.
    for (uint32_t p = 0; p < output.len; p++) {
      output.gradients[p] = singleGradient(output.activations[p], 0.0F, batch_size);
    }
    // With ids {3, 3} and values {1, 0.5}, 0.5 is placed first and then overwritten by 1. The test
    // before the decrement ends the unsigned countdown after index 0 and skips empty labels.
    for (uint32_t q = labels.len; q-- > 0;) {
      uint32_t neuron = labels.active_neurons[q];
      if (neuron < output.len) {
        output.gradients[neuron] =
            singleGradient(output.activations[neuron], labels.activations[q], batch_size);
      }
    }
    return;
  }

  bool dense_output = output.isDense();
  for (uint32_t p = 0; p < output.len; p++) {
    // Gradients are stored by position p, but labels are looked up by neuron id; the two differ in
    // a sparse output.
    uint32_t neuron = dense_output ? p : output.active_neurons[p];
    float label = labels.findActiveNeuronNoTemplate(neuron).activation;
    output.gradients[p] = singleGradient(output.activations[p], label, batch_size);
  }
}

float ComparativeLoss::loss(uint32_t index_in_batch) const {
  const VornVector& output = _output->tensor()->getVector(index_in_batch);
  const VornVector& labels = _labels->tensor()->getVector(index_in_batch);

  float total = 0.0F;
  if (!output.isDense() && !labels.isDense()) {
    for (uint32_t p = 0; p < output.len; p++) {
      float label = labels.findActiveNeuron<false>(output.active_neurons[p]).activation;
      total += singleLoss(output.activations[p], label);
    }
    // Output ids {2, 5} and label ids {5, 7} pair 2 and 5 above, then 7 here with activation 0, so
    // a missed label still costs something.
    for (uint32_t q = 0; q < labels.len; q++) {
      if (!output.findActiveNeuron<false>(labels.active_neurons[q]).pos) {
        total += singleLoss(0.0F, labels.activations[q]);
      }
    }
    return total;
  }

  uint32_t neurons = std::max(output.len, labels.len);
  for (uint32_t n = 0; n < neurons; n++) {
    total += singleLoss(output.findActiveNeuronNoTemplate(n).activation,
                        labels.findActiveNeuronNoTemplate(n).activation);
  }
  // Not divided by the batch size, unlike the gradients.
  return total;
}

ar::ArchivePtr ComparativeLoss::archiveAs(const std::string& type) const {
  auto map = ar::Map::make();
  map->set("type", ar::str(type));
  map->set("output", ar::str(_output->name()));
  map->set("labels", ar::str(_labels->name()));
  return map;
}

template <class Archive>
void ComparativeLoss::save(Archive& archive) const {
  archive(cereal::base_class<Loss>(this), _output, _labels);
}

template <class Archive>
void ComparativeLoss::load(Archive& archive) {
  // Read into locals first, so a missing computation throws before either member is replaced.
  ComputationPtr output;
  ComputationPtr labels;
  archive(cereal::base_class<Loss>(this), output, labels);
  if (!output || !labels) {
    throw std::runtime_error("Corrupt archive: a loss has no output or no labels computation.");
  }
  _output = std::move(output);
  _labels = std::move(labels);
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(ComparativeLoss)

}  // namespace kestrin::vorn
