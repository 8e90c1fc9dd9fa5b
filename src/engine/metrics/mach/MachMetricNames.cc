/*
 * Builds metrics by name for a model whose output scores buckets. Entity metrics get the index and
 * the id labels, while the hash metrics reuse the plain top-k classes on the bucket labels. Both
 * kinds read the same output.
 */
#include "engine/metrics/mach/MachMetricNames.h"

#include <stdexcept>

#include "engine/metrics/LossMetric.h"
#include "engine/metrics/MetricNamePatterns.h"
#include "engine/metrics/PrecisionAtK.h"
#include "engine/metrics/RecallAtK.h"
#include "engine/metrics/mach/MachPrecision.h"
#include "engine/metrics/mach/MachRecall.h"

namespace kestrin::vorn::metrics {

MetricMap fromMachMetricNames(const Model& model, const dataset::mach::MachIndexPtr& index,
                              uint32_t num_buckets_to_eval, const std::vector<std::string>& names,
                              const std::string& prefix) {
  // The front and back lookups below rely on these counts; with exactly two label sets, front and
  // back are distinct.
  if (model.outputs().size() != 1 || model.labels().size() != 2 || model.losses().size() != 1) {
    throw std::invalid_argument("Expected model to have single input, two labels, and one loss.");
  }
  const ComputationPtr& output = model.outputs().front();
  const ComputationPtr& bucket_labels = model.labels().front();
  const ComputationPtr& id_labels = model.labels().back();

  MetricMap metrics;
  for (const auto& name : names) {
    MetricPtr metric;
    // Patterns must match the whole name, so "hash_precision@5" is not taken by this branch and
    // the order of the branches does not affect the result.
    if (auto k = matchK(name, precisionAtKPattern(), "precision@")) {
      metric = MachPrecision::make(index, num_buckets_to_eval, output, id_labels, *k);
    } else if (auto k = matchK(name, recallAtKPattern(), "recall@")) {
      metric = MachRecall::make(index, num_buckets_to_eval, output, id_labels, *k);
    } else if (auto k = matchK(name, hashPrecisionAtKPattern(), "hash_precision@")) {
      metric = PrecisionAtK::make(output, bucket_labels, *k);
    } else if (auto k = matchK(name, hashRecallAtKPattern(), "hash_recall@")) {
      metric = RecallAtK::make(output, bucket_labels, *k);
    } else if (name == "loss") {
      metric = LossMetric::make(model.losses().front());
    } else {
      // Also reached by a well-formed name whose k does not fit in 32 bits, since matchK is then
      // empty in each branch above.
      throw std::invalid_argument("Invalid metric '" + name +
                                  "'. Please use precision@k, recall@k, or loss.");
    }
    metrics[prefix + name] = std::move(metric);
  }
  return metrics;
}

}  // namespace kestrin::vorn::metrics
