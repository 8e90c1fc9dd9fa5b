#pragma once

#include <cstdint>
#include <memory>

#include "engine/metrics/RatioMetric.h"

namespace kestrin::vorn::metrics {

// The share of samples whose highest output activation (the first of equal
// maxima) falls on a label.
class CategoricalAccuracy final : public RatioMetric {
 public:
  static std::shared_ptr<CategoricalAccuracy> make(ComputationPtr outputs, ComputationPtr labels);

  void record(uint32_t index_in_batch) final;

 private:
  using RatioMetric::RatioMetric;
};

}  // namespace kestrin::vorn::metrics
