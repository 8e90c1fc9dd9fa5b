#pragma once

#include <atomic>
#include <string>

#include "engine/metrics_v1/Metric.h"

namespace kestrin::vorn_v1 {

// The summed Euclidean distances between outputs and labels over the summed
// label norms; for scalar targets sum |y - output| / sum |y|. 0 before
// anything is recorded.
class WeightedMeanAbsolutePercentageError final : public Metric {
 public:
  void record(const VornVector& output, const VornVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final { return "weighted_mean_absolute_percentage_error"; }
  double worst() const final;
  bool betterThan(double a, double b) const final { return a <= b; }

 private:
  std::atomic<double> _sum_of_deviations{0};
  std::atomic<double> _sum_of_truths{0};
};

}  // namespace kestrin::vorn_v1
