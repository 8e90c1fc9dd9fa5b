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
  ThresholdMatches matches{_true_positives, _false_positives, _false_negatives};
  return static_cast<float>(fMeasure(matches, _beta_squared));
}

}  // namespace kestrin::vorn::metrics
