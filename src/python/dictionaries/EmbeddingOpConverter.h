#pragma once

#include "python/dictionaries/OpConverter.h"

namespace kestrin::vorn::python {

// "embedding": dim, input_dim, activation, use_bias, the (input_dim, dim)
// table and the biases.
class EmbeddingOpConverter final : public OpConverter {
 public:
  std::optional<pybind11::dict> toParams(const OpPtr& op) const final;
  std::pair<OpPtr, ApplyFunc> fromParams(const pybind11::dict& params) const final;
  std::string opType() const final { return "embedding"; }
};

}  // namespace kestrin::vorn::python
