#pragma once

#include "python/dictionaries/OpConverter.h"

namespace kestrin::vorn::python {

// "tanh": the tanh activation op, which has no configuration.
class TanhOpConverter final : public OpConverter {
 public:
  std::optional<pybind11::dict> toParams(const OpPtr& op) const final;
  std::pair<OpPtr, ApplyFunc> fromParams(const pybind11::dict& params) const final;
  std::string opType() const final { return "tanh"; }
};

}  // namespace kestrin::vorn::python
