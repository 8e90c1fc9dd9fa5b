/*
 * Walks each sample's label neurons, looks up the matching output activations and adds the
 * sample's loss to an atomic sum, which value divides by the sample count.
 */
#include "engine/metrics_v1/CategoricalCrossEntropy.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace kestrin::vorn_v1 {

namespace {

// Keeps ln finite for an output of 0.
constexpr float kOutputShift = 1e-7F;

}  // namespace

void CategoricalCrossEntropy::record(const VornVector& output, const VornVector& labels) {
  float loss = 0;
  for (uint32_t i = 0; i < labels.len; i++) {
    uint32_t neuron = labels.neuronAt(i);
    // A dense output is indexed by neuron, so a label beyond its length has no entry to read.
    if (output.isDense() && neuron >= output.len) {
      continue;
    }
    float predicted = output.findActiveNeuronNoTemplate(neuron).activation;
    // A label of 1 on an output of 0 costs -ln(1e-7), about 16.1, instead of infinity.
    loss -= labels.activations[i] * std::log(predicted + kOutputShift);
  }
  _sum.fetch_add(loss);
  _num_samples++;
}

double CategoricalCrossEntropy::value() const {
  return _sum.load() / static_cast<double>(_num_samples.load());
}

void CategoricalCrossEntropy::reset() {
  _sum = 0;
  _num_samples = 0;
}

std::string CategoricalCrossEntropy::summary() const {
  return fmt::format("{}: {:.3f}", name(), value());
}

double CategoricalCrossEntropy::worst() const { return std::numeric_limits<float>::max(); }

}  // namespace kestrin::vorn_v1
