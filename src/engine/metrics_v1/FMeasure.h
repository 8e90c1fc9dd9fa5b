#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>

#include "engine/metrics/LabelMatching.h"
#include "engine/metrics_v1/Metric.h"

namespace kestrin::vorn_v1 {

// F-beta of the neurons whose output activation reaches the threshold (or
// the single largest one when none does) against the positive labels,
// counted over all samples.
class FMeasure final : public Metric {
 public:
  // From a name "f_measure(t)" (beta 1) or "f<beta>_measure(t)", with a
  // threshold 0 < t < 1 written as "0." and digits.
  static std::shared_ptr<FMeasure> make(const std::string& name);

  // The names `make` accepts, matched as a whole.
  static const std::regex& namePattern();

  void record(const VornVector& output, const VornVector& labels) final;
  double value() const final;
  void reset() final;
  // Precision, recall and F-beta at the threshold.
  std::string summary() const final;
  std::string name() const final;
  double worst() const final { return 0; }
  bool betterThan(double a, double b) const final { return a >= b; }

 private:
  FMeasure(float threshold, float beta);

  vorn::metrics::ThresholdMatches counts() const;

  const float _beta_squared;
  const float _threshold;
  std::atomic<uint64_t> _true_positives{0};
  std::atomic<uint64_t> _false_positives{0};
  std::atomic<uint64_t> _false_negatives{0};
};

}  // namespace kestrin::vorn_v1
