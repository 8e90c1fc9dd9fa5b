/*
 * Guards access to a computation's current batch, so that metrics fail with an exception instead
 * of reading a missing tensor or past its end.
 */
#include "engine/metrics/Metric.h"

#include <stdexcept>
#include <string>

namespace kestrin::vorn::metrics {

void Metric::checkSample(const ComputationPtr& computation, uint32_t index_in_batch) {
  const TensorPtr& tensor = computation->tensor();
  if (!tensor) {
    throw std::logic_error("Cannot record a metric before the model has run a batch.");
  }
  // Indices start at 0, so for a batch of 4 samples index 4 is already refused.
  if (index_in_batch >= tensor->batchSize()) {
    throw std::out_of_range("Cannot record a metric for sample " + std::to_string(index_in_batch) +
                            " of a batch of " + std::to_string(tensor->batchSize()) + " samples.");
  }
}

const VornVector& Metric::sample(const ComputationPtr& computation, uint32_t index_in_batch) {
  checkSample(computation, index_in_batch);
  return computation->tensor()->getVector(index_in_batch);
}

}  // namespace kestrin::vorn::metrics
