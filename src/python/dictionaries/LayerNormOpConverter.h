/*
 * Declares the converter that moves a layer normalisation op's two parameter arrays to and from a
 * Python dictionary.
 */
#pragma once

#include "python/dictionaries/OpConverter.h"

namespace kestrin::vorn::python {

// "layer_norm": gamma and beta.
class LayerNormOpConverter final : public OpConverter {
 public:
  std::optional<pybind11::dict> toParams(const OpPtr& op) const final;
  std::pair<OpPtr, ApplyFunc> fromParams(const pybind11::dict& params) const final;
  std::string opType() const final { return "layer_norm"; }
};

}  // namespace kestrin::vorn::python
