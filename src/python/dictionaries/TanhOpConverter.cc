/*
 * Converts the tanh op, whose dictionary holds only its type; reading therefore ignores the
 * dictionary's contents and makes a new op.
 */
#include "python/dictionaries/TanhOpConverter.h"

#include "engine/ops/parameter_free/Activation.h"

namespace py = pybind11;

namespace kestrin::vorn::python {

using Tanh = Activation<TanhImpl>;

std::optional<py::dict> TanhOpConverter::toParams(const OpPtr& op) const {
  if (!std::dynamic_pointer_cast<Tanh>(op)) {
    return std::nullopt;
  }
  py::dict params;
  params["type"] = opType();
  return params;
}

std::pair<OpPtr, ApplyFunc> TanhOpConverter::fromParams(const py::dict& /*params*/) const {
  return {Tanh::make(), getUnaryApplyFunc<Tanh>()};
}

}  // namespace kestrin::vorn::python
