/*
 * Turns a list of metric names into metric objects bound to a model's output, labels and loss. The
 * model's shape is checked first, then each name goes through a chain of exact and pattern matches
 * until one builds its metric.
 */
#include "engine/metrics/MetricNames.h"

#include <cstdint>
#include <regex>
#include <stdexcept>

#include "engine/metrics/CategoricalAccuracy.h"
#include "engine/metrics/FMeasure.h"
#include "engine/metrics/LossMetric.h"
#include "engine/metrics/MetricNamePatterns.h"
#include "engine/metrics/PrecisionAtK.h"
#include "engine/metrics/RecallAtK.h"

namespace kestrin::vorn::metrics {

namespace {

// The dot is left unescaped, so any character passes there, as it always
// has for names already in use.
const std::regex& fMeasurePattern() {
  static const std::regex pattern("f_measure\\(0.\\d+\\)");
  return pattern;
}

MetricPtr makeMetric(const std::string& name, const ComputationPtr& output,
                     const ComputationPtr& label, const LossPtr& loss) {
  if (name == "loss") {
    return LossMetric::make(loss);
  }
  if (name == "categorical_accuracy") {
    return CategoricalAccuracy::make(output, label);
  }
  // matchK is empty both for a name of another form and for a k beyond 32 bits; either way the
  // name falls through to the later checks and ends in the exception.
  if (auto k = matchK(name, precisionAtKPattern(), "precision@")) {
    return PrecisionAtK::make(output, label, *k);
  }
  if (auto k = matchK(name, recallAtKPattern(), "recall@")) {
    return RecallAtK::make(output, label, *k);
  }
  if (std::regex_match(name, fMeasurePattern())) {
    // For "f_measure(0.5)" the text after the parenthesis is "0.5)", read as 0.5.
    return FMeasure::make(output, label, leadingFloat(name.substr(name.find('(') + 1)),
                          /* beta= */ 1);
  }
  throw std::invalid_argument("Metric '" + name + "' is not yet supported.");
}

}  // namespace

MetricMap fromMetricNames(const std::shared_ptr<Model>& model,
                          const std::vector<std::string>& names, const std::string& prefix) {
  const std::vector<LossPtr>& losses = model->losses();
  // The size tests run left to right, so front() is reached only once exactly one loss is known to
  // exist.
  if (losses.size() != 1 || losses.front()->outputsUsed().size() != 1 ||
      losses.front()->labels().size() != 1) {
    throw std::invalid_argument(
        "Can only specify metrics by their name for models with a single "
        "loss function which is applied to a single output/label.");
  }
  const ComputationPtr& output = model->outputs().front();
  const ComputationPtr& label = model->labels().front();

  MetricMap metrics;
  for (const std::string& name : names) {
    // An unknown name throws from makeMetric, so the caller gets either a metric for every name or
    // no map at all.
    metrics[prefix + name] = makeMetric(name, output, label, losses.front());
  }
  return metrics;
}

}  // namespace kestrin::vorn::metrics
