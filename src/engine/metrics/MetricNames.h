#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/Model.h"
#include "engine/metrics/Metric.h"

namespace kestrin::vorn::metrics {

// Metrics chosen by name for a model with a single loss over one output and
// one label: "loss", "categorical_accuracy", "precision@<k>", "recall@<k>"
// and "f_measure(<threshold>)". Each is stored under `prefix` + its name; a
// repeated name keeps the last metric.
MetricMap fromMetricNames(const std::shared_ptr<Model>& model,
                          const std::vector<std::string>& names, const std::string& prefix);

}  // namespace kestrin::vorn::metrics
