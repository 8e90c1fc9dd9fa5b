#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/metrics/Metric.h"

namespace kestrin::vorn::metrics {

// F-beta of the neurons whose output activation reaches `threshold` (or the
// single largest one when none does) against the labels, counted over all
// samples. NaN until a sample with a prediction or a label is recorded.
class FMeasure final : public Metric {
 public:
  static std::shared_ptr<FMeasure> make(ComputationPtr outputs, ComputationPtr labels,
                                        float threshold, float beta);

  void record(uint32_t index_in_batch) final;
  void reset() final;
  float value() const final;
  float worst() const final { return 0; }
  bool betterThan(float a, float b) const final { return a > b; }

  float threshold() const { return _threshold; }

 private:
  FMeasure(ComputationPtr outputs, ComputationPtr labels, float threshold, float beta);

  ComputationPtr _outputs;
  ComputationPtr _labels;
  std::atomic<uint64_t> _true_positives{0};
  std::atomic<uint64_t> _false_positives{0};
  std::atomic<uint64_t> _false_negatives{0};
  float _threshold;
  float _beta_squared;
};

}  // namespace kestrin::vorn::metrics
