#pragma once

#include <cstdint>
#include <memory>

#include "engine/Model.h"
#include "engine/metrics/MetricCollection.h"

namespace kestrin::vorn {

// The exchange between the workers that train one model data-parallel,
// implemented by the users of the library. The trainer calls it on its own
// thread, between batches.
class DistributedComm {
 public:
  virtual ~DistributedComm() = default;

  // Combines every worker's gradients in `model` right before an update.
  virtual void communicate(const ModelPtr& model) = 0;

  // The number of batches every worker runs in a pass, given this worker's.
  virtual uint64_t min_num_batches(uint64_t num_batches) = 0;

  // The metric values all workers agree on, one per metric sent, by name.
  virtual metrics::MetricValues broadcast_metrics(const metrics::MetricValues& values) = 0;
};

using DistributedCommPtr = std::shared_ptr<DistributedComm>;

}  // namespace kestrin::vorn
