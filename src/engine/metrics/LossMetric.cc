/*
 * Averages a loss over the recorded samples, keeping an atomic sum and count that are divided only
 * on reading.
 */
#include "engine/metrics/LossMetric.h"

#include <limits>
#include <utility>

namespace kestrin::vorn::metrics {

// _loss is declared before _computations and so is initialised first; the parameter is already
// empty when outputsUsed is called.
LossMetric::LossMetric(LossPtr loss) : _loss(std::move(loss)), _computations(_loss->outputsUsed()) {
  ComputationList labels = _loss->labels();
  _computations.insert(_computations.end(), labels.begin(), labels.end());
}

std::shared_ptr<LossMetric> LossMetric::make(LossPtr loss) {
  return std::shared_ptr<LossMetric>(new LossMetric(std::move(loss)));
}

void LossMetric::record(uint32_t index_in_batch) {
  for (const ComputationPtr& computation : _computations) {
    checkSample(computation, index_in_batch);
  }
  // Runs after the checks, so a refused sample changes neither the sum nor the count.
  _sum.fetch_add(_loss->loss(index_in_batch));
  _count++;
}

void LossMetric::reset() {
  _sum = 0;
  _count = 0;
}

float LossMetric::value() const {
  return static_cast<float>(_sum.load() / static_cast<double>(_count.load()));
}

float LossMetric::worst() const { return std::numeric_limits<float>::max(); }

}  // namespace kestrin::vorn::metrics
