#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/metrics_v1/Metric.h"

namespace kestrin::vorn_v1 {

// Label hits among the output's k largest entries over the number of
// positive labels, across all samples.
class RecallAtK final : public Metric {
 public:
  // From a name "recall@k", k a positive integer.
  static std::shared_ptr<RecallAtK> make(const std::string& name);

  void record(const VornVector& output, const VornVector& labels) final;
  double value() const final;
  void reset() final;
  // The value with three significant digits.
  std::string summary() const final;
  std::string name() const final { return "recall@" + std::to_string(_k); }
  double worst() const final { return 0; }
  bool betterThan(double a, double b) const final { return a >= b; }

 private:
  explicit RecallAtK(uint32_t k) : _k(k) {}

  const uint32_t _k;
  std::atomic<uint64_t> _matches{0};
  std::atomic<uint64_t> _label_count{0};
};

}  // namespace kestrin::vorn_v1
