/*
 * Decodes a bucket output into entities through the index and counts those that are positive
 * labels, leaving subclasses to choose the denominator.
 */
#include "engine/metrics/mach/MachMetric.h"

#include <utility>

#include "engine/metrics/LabelMatching.h"

namespace kestrin::vorn::metrics {

MachMetric::MachMetric(dataset::mach::MachIndexPtr mach_index, uint32_t num_buckets_to_eval,
                       ComputationPtr outputs, ComputationPtr labels, uint32_t k)
    : RatioMetric(std::move(outputs), std::move(labels)),
      _mach_index(std::move(mach_index)),
      _num_buckets_to_eval(num_buckets_to_eval),
      _k(k) {}

MachMetric::DecodedHits MachMetric::decodedHits(const VornVector& output,
                                                const VornVector& labels) const {
  auto entities = _mach_index->decode(output, _k, _num_buckets_to_eval);
  // The total is the number of entities decode returned, not _k, so a short decode is reported as
  // such.
  DecodedHits result{0, entities.size()};
  for (const auto& [entity, score] : entities) {
    result.hits += isPositiveLabel(labels, entity) ? 1 : 0;
  }
  return result;
}

}  // namespace kestrin::vorn::metrics
