#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataset/mach/MachIndex.h"
#include "engine/Model.h"
#include "engine/metrics/Metric.h"

namespace kestrin::vorn::metrics {

// Metrics chosen by name for a MACH model: one output of bucket scores, two
// labels (the buckets, then the entity ids) and one loss. "precision@<k>"
// and "recall@<k>" judge the entities decoded from the index's
// `num_buckets_to_eval` best buckets, "hash_precision@<k>" and
// "hash_recall@<k>" the buckets themselves, "loss" the loss. Each is stored
// under `prefix` + its name; a repeated name keeps the last metric.
MetricMap fromMachMetricNames(const Model& model, const dataset::mach::MachIndexPtr& index,
                              uint32_t num_buckets_to_eval, const std::vector<std::string>& names,
                              const std::string& prefix);

}  // namespace kestrin::vorn::metrics
