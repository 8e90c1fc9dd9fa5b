/*
 * Counts a sample as correct when its highest output falls on a positive label, adding one to the
 * total either way.
 */
#include "engine/metrics/CategoricalAccuracy.h"

#include <utility>

#include "engine/metrics/LabelMatching.h"

namespace kestrin::vorn::metrics {

std::shared_ptr<CategoricalAccuracy> CategoricalAccuracy::make(ComputationPtr outputs,
                                                               ComputationPtr labels) {
  return std::shared_ptr<CategoricalAccuracy>(
      new CategoricalAccuracy(std::move(outputs), std::move(labels)));
}

void CategoricalAccuracy::record(uint32_t index_in_batch) {
  uint32_t predicted = outputOf(index_in_batch).getHighestActivationId();
  // With several positive labels, hitting one of them is enough; its rank among them plays no
  // part.
  bool correct = isPositiveLabel(labelsOf(index_in_batch), predicted);
  add(correct ? 1 : 0, 1);
}

}  // namespace kestrin::vorn::metrics
