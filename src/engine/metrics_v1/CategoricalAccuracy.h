#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/metrics_v1/Metric.h"

namespace kestrin::vorn_v1 {

// The share of samples whose highest output activation (the first of equal
// maxima) is on a label: a positive dense label, or any neuron that sparse
// labels hold, whatever its activation.
class CategoricalAccuracy final : public Metric {
 public:
  // Refuses an output with no activation above the lowest float, which a NaN
  // or a wrong final activation produces.
  void record(const VornVector& output, const VornVector& labels) final;

  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final { return "categorical_accuracy"; }
  double worst() const final { return 0; }
  bool betterThan(double a, double b) const final { return a >= b; }

 private:
  std::atomic<uint64_t> _correct{0};
  std::atomic<uint64_t> _num_samples{0};
};

}  // namespace kestrin::vorn_v1
