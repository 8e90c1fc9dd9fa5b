/*
 * Drives a set of metrics together: records a batch into all of them, then reads their values out
 * as history entries, text or a list. The metrics keep their order from construction on, so
 * summary and values list them alike.
 */
#include "engine/metrics/MetricCollection.h"

#include <stdexcept>

#include "engine/metrics/ValueFormat.h"
#include "utils/ParallelLoop.h"

namespace kestrin::vorn::metrics {

MetricCollection::MetricCollection(const MetricMap& metrics) {
  for (const auto& [name, metric] : metrics) {
    // Renames the caller's own metric object, so one placed in a second collection takes the name
    // given there.
    metric->setName(name);
    _metrics.push_back(metric);
  }
}

void MetricCollection::recordBatch(uint32_t batch_size) {
  // Splits the work by sample, so several threads may be in the same metric at once, each with a
  // different index.
  parallel::forEach(batch_size, [this](size_t i) {
    for (const MetricPtr& metric : _metrics) {
      metric->record(static_cast<uint32_t>(i));
    }
  });
}

void MetricCollection::updateHistory(History& history) const {
  for (const MetricPtr& metric : _metrics) {
    // Creates the series when the name is new to the history.
    history[metric->name()].push_back(metric->value());
  }
}

std::string MetricCollection::summary() const {
  std::string summary;
  for (const MetricPtr& metric : _metrics) {
    summary += metric->name() + "=" + formatValue(metric->value()) + " ";
  }
  return summary;
}

MetricValues MetricCollection::values() const {
  MetricValues values;
  values.reserve(_metrics.size());
  for (const MetricPtr& metric : _metrics) {
    values.emplace_back(metric->name(), metric->value());
  }
  return values;
}

void MetricCollection::setValues(History& history, const MetricValues& values) const {
  if (values.size() != _metrics.size()) {
    throw std::invalid_argument("The number of metric values must match the number of metrics.");
  }
  // Checks every name before the first write, so a refused call leaves the history unchanged.
  for (const auto& [name, value] : values) {
    auto series = history.find(name);
    if (series == history.end() || series->second.empty()) {
      throw std::invalid_argument("Cannot set the value of metric '" + name +
                                  "', which has no value in the history.");
    }
  }
  for (const auto& [name, value] : values) {
    // Replaces the latest entry instead of adding one, so the series keeps its length.
    history.at(name).back() = value;
  }
}

void MetricCollection::reset() {
  for (const MetricPtr& metric : _metrics) {
    metric->reset();
  }
}

}  // namespace kestrin::vorn::metrics
