/*
 * Parses a threshold and beta out of the metric's name, then accumulates true positives, false
 * positives and false negatives across samples. Precision, recall and F-beta are computed from
 * those pooled counts only when asked for.
 */
#include "engine/metrics_v1/FMeasure.h"

#include <stdexcept>

#include "engine/metrics/MetricNamePatterns.h"
#include "engine/metrics/ValueFormat.h"

namespace kestrin::vorn_v1 {

using vorn::metrics::formatValue;
using vorn::metrics::leadingFloat;

FMeasure::FMeasure(float threshold, float beta)
    : _beta_squared(beta * beta), _threshold(threshold) {}

std::shared_ptr<FMeasure> FMeasure::make(const std::string& name) {
  if (!std::regex_match(name, namePattern())) {
    throw std::invalid_argument(
        "Invoked FMeasure::make with invalid string '" + name +
        "'. FMeasure::make should be invoked with a string in the format "
        "'f_measure(threshold)', where threshold is a positive floating point "
        "number.");
  }
  // For "f_measure(0.5)" open is 9 and the size 14, so 3 characters, "0.5", are taken; the 2
  // subtracted covers both parentheses.
  size_t open = name.find('(');
  float threshold = leadingFloat(name.substr(open + 1, name.size() - open - 2));
  // The pattern lets "0.0" through, so a zero threshold has to be refused here.
  if (threshold <= 0) {
    throw std::invalid_argument("FMeasure invoked with threshold = " + formatValue(threshold) +
                                ". The threshold should be greater than 0.");
  }
  size_t underscore = name.find('_');
  // An underscore at index 1 means no beta was written. In "f2_measure(0.5)" it is at index 2, so
  // the one character "2" is read and _beta_squared becomes 4.
  float beta = underscore == 1 ? 1 : leadingFloat(name.substr(1, underscore - 1));
  return std::shared_ptr<FMeasure>(new FMeasure(threshold, beta));
}

const std::regex& FMeasure::namePattern() {
  static const std::regex pattern("f(\\d+\\.?\\d*)?_measure\\(0\\.\\d+\\)");
  return pattern;
}

void FMeasure::record(const VornVector& output, const VornVector& labels) {
  vorn::metrics::ThresholdMatches matches =
      vorn::metrics::countThresholdMatches(output, labels, _threshold);
  _true_positives += matches.true_positives;
  _false_positives += matches.false_positives;
  _false_negatives += matches.false_negatives;
}

double FMeasure::value() const { return vorn::metrics::fMeasure(counts(), _beta_squared); }

void FMeasure::reset() {
  _true_positives = 0;
  _false_positives = 0;
  _false_negatives = 0;
}

std::string FMeasure::summary() const {
  // One copy of the counts serves all three figures, so they agree with each other even if other
  // threads record meanwhile.
  vorn::metrics::ThresholdMatches matches = counts();
  std::string threshold = formatValue(_threshold);
  return "precision(t=" + threshold + "):" + formatValue(vorn::metrics::precisionOf(matches)) +
         ", recall(t=" + threshold + "):" + formatValue(vorn::metrics::recallOf(matches)) +
         ", f-measure(t=" + threshold +
         "):" + formatValue(vorn::metrics::fMeasure(matches, _beta_squared));
}

std::string FMeasure::name() const { return "f_measure(" + formatValue(_threshold) + ")"; }

vorn::metrics::ThresholdMatches FMeasure::counts() const {
  return {_true_positives, _false_positives, _false_negatives};
}

}  // namespace kestrin::vorn_v1
