/*
 * Sums squares over dense or sparse vectors, for metrics built on Euclidean distance.
 */
#include "engine/metrics_v1/VectorDeviation.h"

#include <cstdint>

namespace kestrin::vorn_v1 {

float squaredDeviation(const VornVector& output, const VornVector& labels) {
  float sum = 0;
  for (uint32_t i = 0; i < output.len; i++) {
    float label = labels.findActiveNeuronNoTemplate(output.neuronAt(i)).activation;
    float deviation = label - output.activations[i];
    sum += deviation * deviation;
  }
  // The first loop misses neurons that only the labels hold. Output {1: 0.5} against labels {1: 1,
  // 4: 2} gives 0.25 there and 4 here, 4.25 in all.
  for (uint32_t i = 0; i < labels.len; i++) {
    if (!output.findActiveNeuronNoTemplate(labels.neuronAt(i)).pos) {
      sum += labels.activations[i] * labels.activations[i];
    }
  }
  return sum;
}

float squaredNorm(const VornVector& vector) {
  float sum = 0;
  for (uint32_t i = 0; i < vector.len; i++) {
    sum += vector.activations[i] * vector.activations[i];
  }
  return sum;
}

}  // namespace kestrin::vorn_v1
