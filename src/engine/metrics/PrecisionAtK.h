#pragma once

#include <cstdint>
#include <memory>

#include "engine/metrics/RatioMetric.h"

namespace kestrin::vorn::metrics {

// Label hits among the output's k largest entries, over k per sample even
// when an output holds fewer than k entries.
class PrecisionAtK final : public RatioMetric {
 public:
  static std::shared_ptr<PrecisionAtK> make(ComputationPtr outputs, ComputationPtr labels,
                                            uint32_t k);

  void record(uint32_t index_in_batch) final;

  uint32_t k() const { return _k; }

 private:
  PrecisionAtK(ComputationPtr outputs, ComputationPtr labels, uint32_t k);

  uint32_t _k;
};

}  // namespace kestrin::vorn::metrics
