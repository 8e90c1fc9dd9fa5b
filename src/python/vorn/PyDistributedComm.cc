#include "python/vorn/PyDistributedComm.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace kestrin::vorn::python {

// Each operation holds the lock beyond the override macro's own hold: the
// macro's missing-method failure reads the interpreter's error state, which
// needs the lock too when training runs with it released.

void PyDistributedComm::communicate(const ModelPtr& model) {
  pybind11::gil_scoped_acquire gil;
  PYBIND11_OVERRIDE_PURE(void, DistributedComm, communicate, model);
}

uint64_t PyDistributedComm::min_num_batches(uint64_t num_batches) {
  pybind11::gil_scoped_acquire gil;
  PYBIND11_OVERRIDE_PURE(uint64_t, DistributedComm, min_num_batches, num_batches);
}

metrics::MetricValues PyDistributedComm::broadcast_metrics(const metrics::MetricValues& values) {
  pybind11::gil_scoped_acquire gil;
  PYBIND11_OVERRIDE_PURE(metrics::MetricValues, DistributedComm, broadcast_metrics, values);
}

}  // namespace kestrin::vorn::python
