#pragma once

#include <atomic>
#include <cstdint>

#include "engine/metrics/Metric.h"

namespace kestrin::vorn::metrics {

// A metric over one output and its labels whose value is correct / total,
// 0 before anything is recorded, and higher is better. Counts are 64-bit and
// divided in double, so long runs neither wrap nor lose the low digits.
class RatioMetric : public Metric {
 public:
  void reset() final;
  float value() const final;
  float worst() const final { return 0; }
  bool betterThan(float a, float b) const final { return a > b; }

 protected:
  RatioMetric(ComputationPtr outputs, ComputationPtr labels);

  const VornVector& outputOf(uint32_t index_in_batch) const {
    return sample(_outputs, index_in_batch);
  }
  const VornVector& labelsOf(uint32_t index_in_batch) const {
    return sample(_labels, index_in_batch);
  }

  // One sample's share, each count in a single atomic add.
  void add(uint64_t correct, uint64_t total);

 private:
  ComputationPtr _outputs;
  ComputationPtr _labels;
  std::atomic<uint64_t> _correct{0};
  std::atomic<uint64_t> _total{0};
};

}  // namespace kestrin::vorn::metrics
