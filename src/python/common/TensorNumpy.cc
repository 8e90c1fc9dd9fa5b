#include "python/common/TensorNumpy.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

namespace py = pybind11;

namespace kestrin::vorn::python {

namespace {

void checkConvertible(const Tensor& tensor) {
  if (!tensor.nonzeros()) {
    throw std::runtime_error(
        "Cannot convert tensor to numpy if the number of nonzeros is not fixed.");
  }
  if (tensor.activationsPtr() == nullptr) {
    throw std::runtime_error("Cannot convert ragged tensor to numpy.");
  }
}

// One copy of rows x columns elements into a buffer the array's capsule base
// owns, so the array neither views the tensor nor copies again.
template <class T>
py::array toArray(const T* data, size_t rows, size_t columns, bool flat_single_row) {
  const size_t count = rows * columns;
  auto buffer = std::make_unique<T[]>(count);
  std::copy(data, data + count, buffer.get());
  py::capsule owner(buffer.get(), [](void* pointer) { delete[] static_cast<T*>(pointer); });
  T* elements = buffer.release();
  std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(rows),
                                    static_cast<py::ssize_t>(columns)};
  if (rows == 1 && flat_single_row) {
    shape.erase(shape.begin());
  }
  return py::array_t<T>(shape, elements, owner);
}

}  // namespace

py::object tensorToNumpy(const TensorPtr& tensor, bool flat_single_row) {
  checkConvertible(*tensor);
  const size_t rows = tensor->batchSize();
  const size_t columns = *tensor->nonzeros();
  py::array values = toArray(tensor->activationsPtr(), rows, columns, flat_single_row);
  if (tensor->activeNeuronsPtr() == nullptr) {
    return values;
  }
  return py::make_tuple(toArray(tensor->activeNeuronsPtr(), rows, columns, flat_single_row),
                        values);
}

py::object tensorToNumpyTopK(const TensorPtr& tensor, bool flat_single_row, uint32_t k) {
  checkConvertible(*tensor);
  const IndexValueArrays top = tensor->topKIndexValuePairs(k);
  const size_t rows = tensor->batchSize();
  py::array values = toArray(top.values.data(), rows, k, flat_single_row);
  return py::make_tuple(toArray(top.indices.data(), rows, k, flat_single_row), values);
}

}  // namespace kestrin::vorn::python
