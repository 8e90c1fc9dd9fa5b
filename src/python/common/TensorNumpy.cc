/*
 * Converts tensors to numpy arrays and back. On the way out, both tensor functions extract an
 * Activations value and pass it to activationsToNumpy, which checks its sizes and moves its
 * vectors into arrays that own them. On the way in, the arrays are checked for rank, and a sparse
 * pair for equal shapes, before their raw pointers reach Tensor::fromArray.
 */
#include "python/common/TensorNumpy.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "automl/pax/TensorResults.h"
#include "python/common/OwnedArray.h"

namespace py = pybind11;

namespace kestrin::vorn::python {

namespace {

void require2D(const py::array& array, const std::string& what) {
  if (array.ndim() != 2) {
    throw std::invalid_argument("Expected " + what + " to be 2D.");
  }
}

}  // namespace

py::object activationsToNumpy(automl::pax::Activations activations) {
  // ownedArray does not compare the shape with the vector's length, so a mismatch would let numpy
  // read past the buffer. With 2 rows of width 3, the values, and the ids if present, must each
  // hold 6 elements.
  if (static_cast<size_t>(activations.rows) * activations.width != activations.values.size() ||
      (activations.ids && activations.ids->size() != activations.values.size())) {
    throw std::runtime_error("The activations do not fill their rows.");
  }
  std::vector<py::ssize_t> shape = {activations.rows, activations.width};
  // Both conditions matter: a (1, 5) result becomes (5) only if the caller asked for a single row,
  // so a batch of one keeps its two dimensions.
  if (activations.single && activations.rows == 1) {
    shape.erase(shape.begin());
  }
  py::object values = ownedArray(std::move(activations.values), shape);
  if (!activations.ids) {
    return values;
  }
  return py::make_tuple(ownedArray(std::move(*activations.ids), shape), values);
}

py::object tensorToNumpy(const TensorPtr& tensor, bool flat_single_row) {
  return activationsToNumpy(automl::pax::tensorActivations(*tensor, flat_single_row));
}

py::object tensorToNumpyTopK(const TensorPtr& tensor, bool flat_single_row, uint32_t k) {
  return activationsToNumpy(automl::pax::tensorTopK(*tensor, flat_single_row, k));
}

TensorPtr sparseTensorFromNumpy(const ContiguousArray<uint32_t>& indices,
                                const ContiguousArray<float>& values, size_t dense_dim,
                                bool with_grad) {
  require2D(indices, "indices");
  require2D(values, "values");
  if (indices.shape(0) != values.shape(0) || indices.shape(1) != values.shape(1)) {
    throw std::invalid_argument(
        "Expected indices and values to have the same shape, but found (" +
        std::to_string(indices.shape(0)) + ", " + std::to_string(indices.shape(1)) + ") and (" +
        std::to_string(values.shape(0)) + ", " + std::to_string(values.shape(1)) + ").");
  }
  return Tensor::fromArray(indices.data(), values.data(), indices.shape(0), dense_dim,
                           indices.shape(1), with_grad);
}

TensorPtr denseTensorFromNumpy(const ContiguousArray<float>& values, bool with_grad) {
  require2D(values, "values");
  auto columns = static_cast<size_t>(values.shape(1));
  // No indices are passed, and the column count serves as both dimension and nonzeros: a (4, 10)
  // array gives 10 for each.
  return Tensor::fromArray(nullptr, values.data(), values.shape(0), columns, columns, with_grad);
}

}  // namespace kestrin::vorn::python
