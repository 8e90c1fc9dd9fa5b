/*
 * Records, per sample, the label hits among decoded entities over the sample's positive labels.
 */
#include "engine/metrics/mach/MachRecall.h"

#include <utility>

#include "engine/metrics/LabelMatching.h"

namespace kestrin::vorn::metrics {

std::shared_ptr<MachRecall> MachRecall::make(dataset::mach::MachIndexPtr mach_index,
                                             uint32_t num_buckets_to_eval, ComputationPtr outputs,
                                             ComputationPtr labels, uint32_t k) {
  return std::shared_ptr<MachRecall>(new MachRecall(std::move(mach_index), num_buckets_to_eval,
                                                    std::move(outputs), std::move(labels), k));
}

void MachRecall::record(uint32_t index_in_batch) {
  const VornVector& labels = labelsOf(index_in_batch);
  // Only the hits are used; the decoded count plays no part in recall. With 2 hits and 4 positive
  // labels this adds 2 and 4.
  add(decodedHits(outputOf(index_in_batch), labels).hits, countPositiveLabels(labels));
}

}  // namespace kestrin::vorn::metrics
