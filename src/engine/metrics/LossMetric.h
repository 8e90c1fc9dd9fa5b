#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/loss/Loss.h"
#include "engine/metrics/Metric.h"

namespace kestrin::vorn::metrics {

// The mean per-sample loss; NaN before anything is recorded, lower is
// better.
class LossMetric final : public Metric {
 public:
  static std::shared_ptr<LossMetric> make(LossPtr loss);

  void record(uint32_t index_in_batch) final;
  void reset() final;
  float value() const final;
  float worst() const final;
  bool betterThan(float a, float b) const final { return a < b; }

 private:
  explicit LossMetric(LossPtr loss);

  LossPtr _loss;
  // The loss reads these without checking the sample index, so `record`
  // checks it against each of them first.
  ComputationList _computations;
  // A float sum stops absorbing losses once it is 2^24 times larger than
  // them, which a long epoch reaches.
  std::atomic<double> _sum{0};
  std::atomic<uint64_t> _count{0};
};

}  // namespace kestrin::vorn::metrics
