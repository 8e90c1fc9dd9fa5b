/*
 * Finds the strongest output neuron of each sample, tests whether the labels hold it, and keeps
 * atomic counts of correct and recorded samples for the mean.
 */
#include "engine/metrics_v1/CategoricalAccuracy.h"

#include <limits>
#include <optional>
#include <stdexcept>

#include "engine/metrics/ValueFormat.h"

namespace kestrin::vorn_v1 {

namespace {

// The strict comparison keeps the first of equal maxima and skips NaN, which never compares
// greater. An empty output therefore also ends in the exception.
uint32_t predictedNeuron(const VornVector& output) {
  float best = std::numeric_limits<float>::lowest();
  std::optional<uint32_t> best_position;
  for (uint32_t i = 0; i < output.len; i++) {
    if (output.activations[i] > best) {
      best = output.activations[i];
      best_position = i;
    }
  }
  if (!best_position) {
    throw std::runtime_error(
        "Unable to find a output activation larger than the minimum "
        "representable float. This is likely due to a Nan or incorrect "
        "activation function in the final layer.");
  }
  // Converts the position in the activations to a neuron id, as the two can differ in a sparse
  // output.
  return output.neuronAt(*best_position);
}

}  // namespace

void CategoricalAccuracy::record(const VornVector& output, const VornVector& labels) {
  uint32_t predicted = predictedNeuron(output);
  bool correct = labels.isDense() ? labels.findActiveNeuron<true>(predicted).activation > 0
                                  : labels.findActiveNeuron<false>(predicted).pos.has_value();
  if (correct) {
    _correct++;
  }
  _num_samples++;
}

double CategoricalAccuracy::value() const {
  // Before any sample this is 0 / 0, a NaN that summary prints as "nan".
  return static_cast<double>(_correct) / static_cast<double>(_num_samples);
}

void CategoricalAccuracy::reset() {
  _correct = 0;
  _num_samples = 0;
}

std::string CategoricalAccuracy::summary() const {
  return name() + ": " + vorn::metrics::formatValue(value());
}

}  // namespace kestrin::vorn_v1
