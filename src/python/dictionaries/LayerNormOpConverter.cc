/*
 * Turns a LayerNorm op into a dictionary holding copies of its gamma and beta, and builds a new op
 * from such a dictionary.
 */
#include "python/dictionaries/LayerNormOpConverter.h"

#include "engine/ops/parameterized/LayerNorm.h"
#include "python/common/NumpyCopies.h"
#include "utils/parsing/Validation.h"

namespace py = pybind11;

namespace kestrin::vorn::python {

std::optional<py::dict> LayerNormOpConverter::toParams(const OpPtr& op) const {
  auto layer_norm = std::dynamic_pointer_cast<LayerNorm>(op);
  if (!layer_norm) {
    return std::nullopt;
  }
  size_t dim = layer_norm->dim();
  py::dict params;
  params["type"] = opType();
  params["gamma"] = copyToNumpy(layer_norm->gamma().data(), {dim});
  params["beta"] = copyToNumpy(layer_norm->beta().data(), {dim});
  return params;
}

std::pair<OpPtr, ApplyFunc> LayerNormOpConverter::fromParams(const py::dict& params) const {
  FloatArray gamma = toFloatArray(params["gamma"]);
  FloatArray beta = toFloatArray(params["beta"]);
  // The rank is checked first because size() counts all elements: a gamma of shape (2, 3) has size
  // 6 and would otherwise match a beta of length 6.
  if (gamma.ndim() != 1 || !hasShape(beta, {static_cast<size_t>(gamma.size())})) {
    throw std::invalid_argument("Expected gamma and beta to be 1D arrays of the same size.");
  }
  auto layer_norm =
      LayerNorm::make(gamma.data(), beta.data(), util::checkedNarrow(gamma.size(), "dim"));
  return {layer_norm, getUnaryApplyFunc<LayerNorm>()};
}

}  // namespace kestrin::vorn::python
