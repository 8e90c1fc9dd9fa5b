/*
 * Computes F-beta from three running counts. Each recorded sample adds its matches to the atomic
 * counts, and the quotients are formed only on reading, so samples weigh in by their neurons
 * rather than equally.
 */
#include "engine/metrics/FMeasure.h"

#include <utility>

#include "engine/metrics/LabelMatching.h"

namespace kestrin::vorn::metrics {

FMeasure::FMeasure(ComputationPtr outputs, ComputationPtr labels, float threshold, float beta)
    : _outputs(std::move(outputs)),
      _labels(std::move(labels)),
      _threshold(threshold),
      _beta_squared(beta * beta) {}

std::shared_ptr<FMeasure> FMeasure::make(ComputationPtr outputs, ComputationPtr labels,
                                         float threshold, float beta) {
  return std::shared_ptr<FMeasure>(
      new FMeasure(std::move(outputs), std::move(labels), threshold, beta));
}

void FMeasure::record(uint32_t index_in_batch) {
  ThresholdMatches matches = countThresholdMatches(sample(_outputs, index_in_batch),
                                                   sample(_labels, index_in_batch), _threshold);
  _true_positives += matches.true_positives;
  _false_positives += matches.false_positives;
  _false_negatives += matches.false_negatives;
}

void FMeasure::reset() {
  _true_positives = 0;
  _false_positives = 0;
  _false_negatives = 0;
}

float FMeasure::value() const {
  // In single precision throughout, unlike the older family's metric: the
  // two round differently (tp 1, fn 4 gives 0.333333313 here).
  auto tp = static_cast<float>(_true_positives.load());
  // When a quotient is 0 / 0 it is NaN, which fails the zero test below and is returned as NaN.
  float precision = tp / (tp + static_cast<float>(_false_positives.load()));
  float recall = tp / (tp + static_cast<float>(_false_negatives.load()));
  float denominator = _beta_squared * precision + recall;
  if (denominator == 0.0F) {
    return 0.0F;
  }
  // With 2 true positives, 2 false positives, no false negatives and beta 1, precision is 0.5,
  // recall 1 and the result 2 * 0.5 / 1.5, about 0.667.
  return (1.0F + _beta_squared) * precision * recall / denominator;
}

}  // namespace kestrin::vorn::metrics
