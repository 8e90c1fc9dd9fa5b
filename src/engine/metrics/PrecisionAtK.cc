/*
 * Feeds the shared hit and total counters of RatioMetric with top-k hits per sample.
 */
#include "engine/metrics/PrecisionAtK.h"

#include <utility>

#include "engine/metrics/LabelMatching.h"

namespace kestrin::vorn::metrics {

PrecisionAtK::PrecisionAtK(ComputationPtr outputs, ComputationPtr labels, uint32_t k)
    : RatioMetric(std::move(outputs), std::move(labels)), _k(k) {}

std::shared_ptr<PrecisionAtK> PrecisionAtK::make(ComputationPtr outputs, ComputationPtr labels,
                                                 uint32_t k) {
  return std::shared_ptr<PrecisionAtK>(new PrecisionAtK(std::move(outputs), std::move(labels), k));
}

void PrecisionAtK::record(uint32_t index_in_batch) {
  // With k = 5 and 2 hits this adds 2 and 5, so that sample alone would give a precision of 0.4.
  add(countTopKHits(outputOf(index_in_batch), labelsOf(index_in_batch), _k), _k);
}

}  // namespace kestrin::vorn::metrics
