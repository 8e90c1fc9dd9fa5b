#pragma once

#include <cstdint>

#include "engine/train/DistributedComm.h"

namespace kestrin::vorn::python {

// Stands in for a Python subclass of `Communication`: each operation calls
// the subclass's method of the same name under the interpreter lock; a
// missing one fails with "Tried to call pure virtual function
// "DistributedComm::<name>"".
class PyDistributedComm final : public DistributedComm {
 public:
  void communicate(const ModelPtr& model) final;
  uint64_t min_num_batches(uint64_t num_batches) final;
  metrics::MetricValues broadcast_metrics(const metrics::MetricValues& values) final;
};

}  // namespace kestrin::vorn::python
