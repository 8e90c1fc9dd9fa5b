/*
 * Accumulates two atomic counters from record calls and turns them into a ratio on demand.
 */
#include "engine/metrics/RatioMetric.h"

#include <utility>

namespace kestrin::vorn::metrics {

RatioMetric::RatioMetric(ComputationPtr outputs, ComputationPtr labels)
    : _outputs(std::move(outputs)), _labels(std::move(labels)) {}

void RatioMetric::reset() {
  _correct = 0;
  _total = 0;
}

float RatioMetric::value() const {
  // Read once, so the divisor is the same value that was tested against zero.
  uint64_t total = _total;
  if (total == 0) {
    return 0;
  }
  return static_cast<float>(static_cast<double>(_correct) / static_cast<double>(total));
}

void RatioMetric::add(uint64_t correct, uint64_t total) {
  _correct += correct;
  _total += total;
}

}  // namespace kestrin::vorn::metrics
