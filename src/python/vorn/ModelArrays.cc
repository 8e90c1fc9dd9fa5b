/*
 * Moves a model's flat gradients and parameters to and from one-dimensional NumPy arrays. Reading
 * moves the vector the model returns into a heap buffer that the array owns; writing checks the
 * rank, then hands the model a pointer and a length.
 */
#include "python/vorn/ModelArrays.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace kestrin::vorn::python {

namespace {

// The array takes the buffer over, so the model's values are copied once.
py::array_t<float> toNumpy(std::vector<float> values) {
  auto buffer = std::make_unique<std::vector<float>>(std::move(values));
  // The capsule is made before the release below: if making it throws, the unique_ptr still frees
  // the buffer, and afterwards the capsule alone deletes it.
  py::capsule owner(buffer.get(),
                    [](void* vector) { delete static_cast<std::vector<float>*>(vector); });
  std::vector<float>* data = buffer.release();
  return py::array_t<float>(static_cast<py::ssize_t>(data->size()), data->data(), owner);
}

// Checks the rank alone: a (2, 3) array fails and a flat one of six values passes, whatever length
// the model has.
void requireFlat(const FloatArray& array, const std::string& what) {
  if (array.ndim() != 1) {
    throw std::invalid_argument("Expected " + what + " to be flattened.");
  }
}

}  // namespace

py::array_t<float> gradientsToNumpy(Model& model) { return toNumpy(model.getFlattenedGradients()); }

void setGradientsFromNumpy(Model& model, const FloatArray& new_values) {
  requireFlat(new_values, "grads");
  model.setFlattenedGradients(new_values.data(), static_cast<uint64_t>(new_values.shape(0)));
}

py::array_t<float> parametersToNumpy(const Model& model) {
  return toNumpy(model.getFlattenedParameters());
}

void setParametersFromNumpy(Model& model, const FloatArray& new_values) {
  requireFlat(new_values, "params");
  model.setFlattenedParameters(new_values.data(), static_cast<uint64_t>(new_values.shape(0)));
}

}  // namespace kestrin::vorn::python
