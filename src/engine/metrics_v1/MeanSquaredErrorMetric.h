#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/metrics_v1/Metric.h"

namespace kestrin::vorn_v1 {

// The mean over samples of the squared deviation between output and labels,
// summed over every neuron either holds.
class MeanSquaredErrorMetric final : public Metric {
 public:
  void record(const VornVector& output, const VornVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final { return "mean_squared_error"; }
  double worst() const final;
  bool betterThan(double a, double b) const final { return a <= b; }

 private:
  std::atomic<double> _sum{0};
  std::atomic<uint64_t> _num_samples{0};
};

}  // namespace kestrin::vorn_v1
