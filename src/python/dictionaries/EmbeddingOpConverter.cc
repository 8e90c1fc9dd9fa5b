/*
 * Converts an embedding op to a dictionary of settings and numpy arrays, and rebuilds an
 * equivalent op from one. Rebuilding makes a fresh op from the settings, then overwrites its
 * parameters with the stored arrays.
 */
#include "python/dictionaries/EmbeddingOpConverter.h"

#include <algorithm>

#include "engine/ops/parameterized/Embedding.h"
#include "python/common/NumpyCopies.h"

namespace py = pybind11;

namespace kestrin::vorn::python {

std::optional<py::dict> EmbeddingOpConverter::toParams(const OpPtr& op) const {
  auto embedding = std::dynamic_pointer_cast<Embedding>(op);
  if (!embedding) {
    return std::nullopt;
  }
  size_t dim = embedding->dim();
  size_t input_dim = embedding->inputDim();
  py::dict params;
  params["type"] = opType();
  params["dim"] = dim;
  params["input_dim"] = input_dim;
  params["activation"] = activationFunctionToStr(embedding->activation());
  params["use_bias"] = embedding->useBias();
  // One row of dim floats per input id: input_dim 10 and dim 4 give shape (10, 4).
  params["embeddings"] = copyToNumpy(embedding->embeddings().data(), {input_dim, dim});
  params["biases"] = copyToNumpy(embedding->biases().data(), {dim});
  return params;
}

std::pair<OpPtr, ApplyFunc> EmbeddingOpConverter::fromParams(const py::dict& params) const {
  auto dim = params["dim"].cast<uint64_t>();
  auto input_dim = params["input_dim"].cast<uint64_t>();
  auto activation = params["activation"].cast<std::string>();
  auto use_bias = params["use_bias"].cast<bool>();
  FloatArray embeddings = toFloatArray(params["embeddings"]);
  // Read whatever use_bias says, so the key must be present even when it is false.
  FloatArray biases = toFloatArray(params["biases"]);

  auto embedding = Embedding::make(dim, input_dim, activation, use_bias);
  // Has to come before the copies, which take their lengths from dim and input_dim and would read
  // past the end of a smaller array.
  if (!hasShape(embeddings, {input_dim, dim})) {
    throw std::invalid_argument("Invalid shape for embeddings in Embedding op. Expected (" +
                                std::to_string(input_dim) + ", " + std::to_string(dim) + ").");
  }
  if (!hasShape(biases, {dim})) {
    throw std::invalid_argument("Invalid shape for biases in Embedding op. Expected (" +
                                std::to_string(dim) + ",).");
  }
  // Fills the op's existing storage: 10 inputs of dim 4 mean 40 floats.
  std::copy_n(embeddings.data(), input_dim * dim, embedding->embeddings().begin());
  std::copy_n(biases.data(), dim, embedding->biases().begin());
  return {embedding, getUnaryApplyFunc<Embedding>()};
}

}  // namespace kestrin::vorn::python
