/*
 * Keeps two running sums, the distance between output and labels and the norm of the labels, with
 * one term per record call. value divides the first by the second on demand, and reset zeroes
 * both.
 */
#include "engine/metrics_v1/WeightedMeanAbsolutePercentageError.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/metrics/ValueFormat.h"
#include "engine/metrics_v1/VectorDeviation.h"

namespace kestrin::vorn_v1 {

void WeightedMeanAbsolutePercentageError::record(const VornVector& output,
                                                 const VornVector& labels) {
  // The root is taken per sample before adding: distances 1 and 3 against label norms 4 and 4 give
  // 4 / 8 = 0.5.
  _sum_of_deviations.fetch_add(std::sqrt(squaredDeviation(output, labels)));
  _sum_of_truths.fetch_add(std::sqrt(squaredNorm(labels)));
}

double WeightedMeanAbsolutePercentageError::value() const {
  // The floor keeps an all-zero target from dividing by zero.
  return static_cast<float>(_sum_of_deviations.load()) /
         std::max(std::numeric_limits<float>::epsilon(), static_cast<float>(_sum_of_truths.load()));
}

void WeightedMeanAbsolutePercentageError::reset() {
  _sum_of_deviations = 0;
  _sum_of_truths = 0;
}

std::string WeightedMeanAbsolutePercentageError::summary() const {
  return name() + ": " + vorn::metrics::formatValue(value());
}

double WeightedMeanAbsolutePercentageError::worst() const {
  return std::numeric_limits<double>::max();
}

}  // namespace kestrin::vorn_v1
