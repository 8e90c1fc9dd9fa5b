#pragma once

#include "python/dictionaries/OpConverter.h"

namespace kestrin::vorn::python {

// "robe_z": the embedding layer's configuration, the seed of its tabulation
// hash and the whole embedding block.
class RobeZOpConverter final : public OpConverter {
 public:
  std::optional<pybind11::dict> toParams(const OpPtr& op) const final;
  std::pair<OpPtr, ApplyFunc> fromParams(const pybind11::dict& params) const final;
  std::string opType() const final { return "robe_z"; }
};

}  // namespace kestrin::vorn::python
