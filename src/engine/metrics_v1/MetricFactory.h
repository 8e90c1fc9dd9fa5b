#pragma once

#include <string>

#include "engine/metrics_v1/Metric.h"

namespace kestrin::vorn_v1 {

// A fresh metric by name: "mean_squared_error",
// "weighted_mean_absolute_percentage_error", "categorical_accuracy",
// "categorical_cross_entropy", "recall@k", "precision@k", "f_measure(t)" and
// "f<beta>_measure(t)".
MetricPtr makeMetric(const std::string& name);

}  // namespace kestrin::vorn_v1
