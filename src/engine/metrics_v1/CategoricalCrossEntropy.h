#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/metrics_v1/Metric.h"

namespace kestrin::vorn_v1 {

// The mean over samples of -sum(y * ln(output + 1e-7)) over the labels'
// neurons; a neuron a sparse output lacks counts as output 0, and label
// neurons past a dense output's length are left out.
class CategoricalCrossEntropy final : public Metric {
 public:
  void record(const VornVector& output, const VornVector& labels) final;
  double value() const final;
  void reset() final;
  // The value with three decimals.
  std::string summary() const final;
  std::string name() const final { return "categorical_cross_entropy"; }
  double worst() const final;
  bool betterThan(double a, double b) const final { return a <= b; }

 private:
  std::atomic<double> _sum{0};
  std::atomic<uint64_t> _num_samples{0};
};

}  // namespace kestrin::vorn_v1
