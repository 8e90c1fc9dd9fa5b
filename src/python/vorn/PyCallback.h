#pragma once

#include "engine/callbacks/Callback.h"

namespace kestrin::vorn::python {

// Stands in for a Python subclass of `Callback`: each hook calls the
// subclass's snake_case method of that name under the interpreter lock, and
// does nothing when the subclass does not define it. A Python exception
// leaves the hook as pybind11::error_already_set and so ends the training run.
class PyCallback final : public callbacks::Callback {
 public:
  void onTrainBegin() final;
  void onTrainEnd() final;
  void onEpochBegin() final;
  void onEpochEnd() final;
  void onBatchBegin() final;
  void onBatchEnd() final;
  void beforeUpdate() final;
};

}  // namespace kestrin::vorn::python
