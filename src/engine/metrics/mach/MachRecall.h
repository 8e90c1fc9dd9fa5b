#pragma once

#include <cstdint>
#include <memory>

#include "engine/metrics/mach/MachMetric.h"

namespace kestrin::vorn::metrics {

// Labels among the entities a MACH output decodes to, over the number of
// labels.
class MachRecall final : public MachMetric {
 public:
  static std::shared_ptr<MachRecall> make(dataset::mach::MachIndexPtr mach_index,
                                          uint32_t num_buckets_to_eval, ComputationPtr outputs,
                                          ComputationPtr labels, uint32_t k);

  void record(uint32_t index_in_batch) final;

 private:
  using MachMetric::MachMetric;
};

}  // namespace kestrin::vorn::metrics
