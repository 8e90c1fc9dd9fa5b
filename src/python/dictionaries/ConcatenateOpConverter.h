#pragma once

#include "python/dictionaries/OpConverter.h"

namespace kestrin::vorn::python {

// "concat": no configuration; the op takes all its inputs.
class ConcatenateOpConverter final : public OpConverter {
 public:
  std::optional<pybind11::dict> toParams(const OpPtr& op) const final;
  std::pair<OpPtr, ApplyFunc> fromParams(const pybind11::dict& params) const final;
  std::string opType() const final { return "concat"; }
};

}  // namespace kestrin::vorn::python
