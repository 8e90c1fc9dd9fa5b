#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/History.h"
#include "engine/metrics/Metric.h"

namespace kestrin::vorn::metrics {

using MetricValues = std::vector<std::pair<std::string, float>>;

// The metrics of one training or validation call, in the iteration order of
// the map they came from; each metric takes its key as its name.
class MetricCollection {
 public:
  explicit MetricCollection(const MetricMap& metrics);

  // Records every sample of the batch the model has just run into every
  // metric, in parallel over the samples. A failing sample (an empty output,
  // labels of another batch size) is rethrown after the loop.
  void recordBatch(uint32_t batch_size);

  // Appends every metric's value to the series of its name.
  void updateHistory(History& history) const;

  // "name=value " per metric, values in general notation with six
  // significant digits.
  std::string summary() const;

  MetricValues values() const;

  // Replaces the last value of each named series, as agreed between
  // workers. Every check runs before the history changes.
  void setValues(History& history, const MetricValues& values) const;

  bool hasMetrics() const { return !_metrics.empty(); }

  void reset();

 private:
  std::vector<MetricPtr> _metrics;
};

}  // namespace kestrin::vorn::metrics
