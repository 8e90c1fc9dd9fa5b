/*
 * Adds each sample's squared deviation to an atomic double and divides by the sample count on
 * demand.
 */
#include "engine/metrics_v1/MeanSquaredErrorMetric.h"

#include <limits>

#include "engine/metrics/ValueFormat.h"
#include "engine/metrics_v1/VectorDeviation.h"

namespace kestrin::vorn_v1 {

void MeanSquaredErrorMetric::record(const VornVector& output, const VornVector& labels) {
  _sum.fetch_add(squaredDeviation(output, labels));
  _num_samples++;
}

double MeanSquaredErrorMetric::value() const {
  // Both operands are narrowed to float before dividing, so the result has float precision. With
  // no samples it is NaN.
  return static_cast<float>(_sum.load()) / static_cast<float>(_num_samples.load());
}

void MeanSquaredErrorMetric::reset() {
  _sum = 0;
  _num_samples = 0;
}

std::string MeanSquaredErrorMetric::summary() const {
  return name() + ": " + vorn::metrics::formatValue(value());
}

double MeanSquaredErrorMetric::worst() const { return std::numeric_limits<double>::max(); }

}  // namespace kestrin::vorn_v1
