/*
 * Forwards the native training hooks to Python methods. Each macro looks up the snake_case name on
 * the Python object and, finding no override, calls the base class's C++ method named by its last
 * argument.
 */
#include "python/vorn/PyCallback.h"

#include <pybind11/pybind11.h>

namespace kestrin::vorn::python {

// The override macros take the lock and name the base class unqualified.
using callbacks::Callback;

void PyCallback::onTrainBegin() {
  // The string must match the Python spelling exactly: a mismatch raises no error, it just runs
  // the fallback.
  PYBIND11_OVERRIDE_NAME(void, Callback, "on_train_begin", onTrainBegin);
}

void PyCallback::onTrainEnd() {
  PYBIND11_OVERRIDE_NAME(void, Callback, "on_train_end", onTrainEnd);
}

void PyCallback::onEpochBegin() {
  PYBIND11_OVERRIDE_NAME(void, Callback, "on_epoch_begin", onEpochBegin);
}

void PyCallback::onEpochEnd() {
  PYBIND11_OVERRIDE_NAME(void, Callback, "on_epoch_end", onEpochEnd);
}

void PyCallback::onBatchBegin() {
  PYBIND11_OVERRIDE_NAME(void, Callback, "on_batch_begin", onBatchBegin);
}

void PyCallback::onBatchEnd() {
  PYBIND11_OVERRIDE_NAME(void, Callback, "on_batch_end", onBatchEnd);
}

void PyCallback::beforeUpdate() {
  PYBIND11_OVERRIDE_NAME(void, Callback, "before_update", beforeUpdate);
}

}  // namespace kestrin::vorn::python
