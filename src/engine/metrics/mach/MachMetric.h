#pragma once

#include <cstdint>

#include "dataset/mach/MachIndex.h"
#include "engine/metrics/RatioMetric.h"

namespace kestrin::vorn::metrics {

// The base of the metrics that judge a MACH output by the entities it decodes
// to, rather than by its buckets.
class MachMetric : public RatioMetric {
 public:
  // How many decoded entities are judged.
  uint32_t k() const { return _k; }

 protected:
  MachMetric(dataset::mach::MachIndexPtr mach_index, uint32_t num_buckets_to_eval,
             ComputationPtr outputs, ComputationPtr labels, uint32_t k);

  struct DecodedHits {
    uint64_t hits;
    uint64_t decoded;
  };

  // The labels among the at most k entities the output decodes to.
  DecodedHits decodedHits(const VornVector& output, const VornVector& labels) const;

 private:
  dataset::mach::MachIndexPtr _mach_index;
  uint32_t _num_buckets_to_eval;
  uint32_t _k;
};

}  // namespace kestrin::vorn::metrics
