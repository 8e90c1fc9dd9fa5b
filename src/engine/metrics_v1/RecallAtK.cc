/*
 * Accumulates top-k label hits and positive label counts sample by sample, then reports their
 * ratio. record feeds both totals, while value and summary only read them until reset starts a new
 * run.
 */
#include "engine/metrics_v1/RecallAtK.h"

#include <optional>
#include <stdexcept>

#include "engine/metrics/LabelMatching.h"
#include "engine/metrics/MetricNamePatterns.h"
#include "engine/metrics/ValueFormat.h"

namespace kestrin::vorn_v1 {

std::shared_ptr<RecallAtK> RecallAtK::make(const std::string& name) {
  std::optional<uint32_t> k =
      vorn::metrics::matchK(name, vorn::metrics::recallAtKPattern(), "recall@");
  if (!k) {
    throw std::invalid_argument("Invoked RecallAtK::make with invalid string '" + name +
                                "'. RecallAtK::make should be invoked with a string in the format "
                                "'recall@k', where k is a positive integer.");
  }
  return std::shared_ptr<RecallAtK>(new RecallAtK(*k));
}

void RecallAtK::record(const VornVector& output, const VornVector& labels) {
  _matches += vorn::metrics::countTopKHits(output, labels, _k);
  // Positives are pooled, not averaged per sample: 1 hit of 1 and 1 hit of 3 give 2 / 4 = 0.5, not
  // the mean of 1 and 1/3.
  _label_count += vorn::metrics::countPositiveLabels(labels);
}

double RecallAtK::value() const {
  return static_cast<double>(_matches) / static_cast<double>(_label_count);
}

void RecallAtK::reset() {
  _matches = 0;
  _label_count = 0;
}

std::string RecallAtK::summary() const {
  return "Recall@" + std::to_string(_k) + ": " + vorn::metrics::formatValue(value(), 3);
}

}  // namespace kestrin::vorn_v1
