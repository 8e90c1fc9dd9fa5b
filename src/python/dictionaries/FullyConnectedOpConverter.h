#pragma once

#include "python/dictionaries/OpConverter.h"

namespace kestrin::vorn::python {

// "fully_connected": the layer's shape, activation, bias flag, parameters
// and both index intervals, then the neuron index: an LSH index's own hash
// function and table (shared, not copied) with the frozen flag, or
// "random_sampling" for a random sampler.
class FullyConnectedOpConverter final : public OpConverter {
 public:
  std::optional<pybind11::dict> toParams(const OpPtr& op) const final;
  std::pair<OpPtr, ApplyFunc> fromParams(const pybind11::dict& params) const final;
  std::string opType() const final { return "fully_connected"; }
};

}  // namespace kestrin::vorn::python
