#pragma once

#include <cstdint>
#include <memory>

#include "engine/metrics/RatioMetric.h"

namespace kestrin::vorn::metrics {

// Label hits among the output's k largest entries, over the number of
// labels; samples without labels add nothing.
class RecallAtK final : public RatioMetric {
 public:
  static std::shared_ptr<RecallAtK> make(ComputationPtr outputs, ComputationPtr labels, uint32_t k);

  void record(uint32_t index_in_batch) final;

  uint32_t k() const { return _k; }

 private:
  RecallAtK(ComputationPtr outputs, ComputationPtr labels, uint32_t k);

  uint32_t _k;
};

}  // namespace kestrin::vorn::metrics
