/*
 * Records, per sample, the label hits among decoded entities over the number of entities decoded.
 */
#include "engine/metrics/mach/MachPrecision.h"

#include <utility>

namespace kestrin::vorn::metrics {

std::shared_ptr<MachPrecision> MachPrecision::make(dataset::mach::MachIndexPtr mach_index,
                                                   uint32_t num_buckets_to_eval,
                                                   ComputationPtr outputs, ComputationPtr labels,
                                                   uint32_t k) {
  return std::shared_ptr<MachPrecision>(new MachPrecision(
      std::move(mach_index), num_buckets_to_eval, std::move(outputs), std::move(labels), k));
}

void MachPrecision::record(uint32_t index_in_batch) {
  DecodedHits hits = decodedHits(outputOf(index_in_batch), labelsOf(index_in_batch));
  // If k is 5 but only 3 entities decode, 2 of them labels, this adds 2 and 3, whereas
  // PrecisionAtK would add k.
  add(hits.hits, hits.decoded);
}

}  // namespace kestrin::vorn::metrics
