/*
 * Converts a concatenation op to a dictionary and back; the type name is the only entry, so
 * rebuilding ignores the dictionary.
 */
#include "python/dictionaries/ConcatenateOpConverter.h"

#include "engine/ops/parameter_free/Concatenate.h"

namespace py = pybind11;

namespace kestrin::vorn::python {

std::optional<py::dict> ConcatenateOpConverter::toParams(const OpPtr& op) const {
  // An empty result means the op is of another kind.
  if (!std::dynamic_pointer_cast<Concatenate>(op)) {
    return std::nullopt;
  }
  py::dict params;
  params["type"] = opType();
  return params;
}

std::pair<OpPtr, ApplyFunc> ConcatenateOpConverter::fromParams(const py::dict& /*params*/) const {
  ApplyFunc apply = [](const OpPtr& op, const ComputationList& inputs) {
    // Captures nothing: the op to apply arrives as an argument.
    return castForApply<Concatenate>(op)->apply(inputs);
  };
  return {Concatenate::make(), std::move(apply)};
}

}  // namespace kestrin::vorn::python
