/*
 * Tallies precision at k over many samples: make parses k out of the metric name, record adds one
 * sample's top-k label hits, and value divides the running totals, which summary prints. The
 * totals carry over between calls until reset clears them.
 */
#include "engine/metrics_v1/PrecisionAtK.h"

#include <optional>
#include <stdexcept>

#include "engine/metrics/LabelMatching.h"
#include "engine/metrics/MetricNamePatterns.h"
#include "engine/metrics/ValueFormat.h"

namespace kestrin::vorn_v1 {

std::shared_ptr<PrecisionAtK> PrecisionAtK::make(const std::string& name) {
  std::optional<uint32_t> k =
      vorn::metrics::matchK(name, vorn::metrics::precisionAtKPattern(), "precision@");
  if (!k) {
    throw std::invalid_argument(
        "Invoked PrecisionAtK::make with invalid string '" + name +
        "'. PrecisionAtK::make should be invoked with a string in the format "
        "'precision@k', where k is a positive integer.");
  }
  return std::shared_ptr<PrecisionAtK>(new PrecisionAtK(*k));
}

void PrecisionAtK::record(const VornVector& output, const VornVector& labels) {
  _matches += vorn::metrics::countTopKHits(output, labels, _k);
  _num_samples++;
}

double PrecisionAtK::value() const {
  // Each sample adds k to the denominator, so 3 hits over 2 samples at k = 2 give 3 / 4 = 0.75.
  return static_cast<double>(_matches) / static_cast<double>(_num_samples * _k);
}

void PrecisionAtK::reset() {
  _matches = 0;
  _num_samples = 0;
}

std::string PrecisionAtK::summary() const {
  return "Precision@" + std::to_string(_k) + ": " + vorn::metrics::formatValue(value(), 3);
}

}  // namespace kestrin::vorn_v1
