#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/metrics_v1/Metric.h"

namespace kestrin::vorn_v1 {

// Label hits among the output's k largest entries over k per sample, also
// when an output holds fewer than k entries.
class PrecisionAtK final : public Metric {
 public:
  // From a name "precision@k", k a positive integer.
  static std::shared_ptr<PrecisionAtK> make(const std::string& name);

  void record(const VornVector& output, const VornVector& labels) final;
  double value() const final;
  void reset() final;
  // The value with three significant digits.
  std::string summary() const final;
  std::string name() const final { return "precision@" + std::to_string(_k); }
  double worst() const final { return 0; }
  bool betterThan(double a, double b) const final { return a >= b; }

 private:
  explicit PrecisionAtK(uint32_t k) : _k(k) {}

  const uint32_t _k;
  std::atomic<uint64_t> _matches{0};
  std::atomic<uint64_t> _num_samples{0};
};

}  // namespace kestrin::vorn_v1
