/*
 * Maps a metric name to a new metric object with its counters at zero. Fixed names are compared
 * directly, while names carrying a parameter are matched by pattern and handed whole to the
 * class's own make, which extracts the number.
 */
#include "engine/metrics_v1/MetricFactory.h"

#include <regex>
#include <stdexcept>

#include "engine/metrics/MetricNamePatterns.h"
#include "engine/metrics_v1/CategoricalAccuracy.h"
#include "engine/metrics_v1/CategoricalCrossEntropy.h"
#include "engine/metrics_v1/FMeasure.h"
#include "engine/metrics_v1/MeanSquaredErrorMetric.h"
#include "engine/metrics_v1/PrecisionAtK.h"
#include "engine/metrics_v1/RecallAtK.h"
#include "engine/metrics_v1/WeightedMeanAbsolutePercentageError.h"

namespace kestrin::vorn_v1 {

MetricPtr makeMetric(const std::string& name) {
  if (name == "mean_squared_error") {
    return std::make_shared<MeanSquaredErrorMetric>();
  }
  if (name == "weighted_mean_absolute_percentage_error") {
    return std::make_shared<WeightedMeanAbsolutePercentageError>();
  }
  if (name == "categorical_accuracy") {
    return std::make_shared<CategoricalAccuracy>();
  }
  if (std::regex_match(name, FMeasure::namePattern())) {
    // make can still throw after the match: "f_measure(0.0)" fits the pattern but is refused for
    // its threshold, with that message rather than the one below.
    return FMeasure::make(name);
  }
  if (std::regex_match(name, vorn::metrics::recallAtKPattern())) {
    return RecallAtK::make(name);
  }
  if (std::regex_match(name, vorn::metrics::precisionAtKPattern())) {
    return PrecisionAtK::make(name);
  }
  if (name == "categorical_cross_entropy") {
    return std::make_shared<CategoricalCrossEntropy>();
  }
  throw std::invalid_argument("'" + name + "' is not a valid metric.");
}

}  // namespace kestrin::vorn_v1
