/*
 * Feeds RatioMetric's counters with top-k hits and the count of positive labels.
 */
#include "engine/metrics/RecallAtK.h"

#include <utility>

#include "engine/metrics/LabelMatching.h"

namespace kestrin::vorn::metrics {

RecallAtK::RecallAtK(ComputationPtr outputs, ComputationPtr labels, uint32_t k)
    : RatioMetric(std::move(outputs), std::move(labels)), _k(k) {}

std::shared_ptr<RecallAtK> RecallAtK::make(ComputationPtr outputs, ComputationPtr labels,
                                           uint32_t k) {
  return std::shared_ptr<RecallAtK>(new RecallAtK(std::move(outputs), std::move(labels), k));
}

void RecallAtK::record(uint32_t index_in_batch) {
  const VornVector& labels = labelsOf(index_in_batch);
  // Samples are pooled, not averaged: 1 hit of 1 label and 1 hit of 3 labels give 2 / 4 = 0.5.
  add(countTopKHits(outputOf(index_in_batch), labels, _k), countPositiveLabels(labels));
}

}  // namespace kestrin::vorn::metrics
