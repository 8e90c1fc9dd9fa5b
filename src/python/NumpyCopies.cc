/*
 * Copies float buffers into new numpy arrays, and converts and shape-checks arrays coming the
 * other way.
 */
#include "python/NumpyCopies.h"

#include <algorithm>
#include <functional>
#include <numeric>

namespace py = pybind11;

namespace kestrin::vorn::python {

py::array_t<float> copyToNumpy(const float* data, const std::vector<size_t>& shape) {
  py::array_t<float> array(shape);
  // An empty shape gives 1, matching numpy's zero-dimensional array with one element; a zero
  // extent gives 0 and nothing is copied.
  size_t count = std::accumulate(shape.begin(), shape.end(), size_t{1}, std::multiplies<>());
  std::copy_n(data, count, array.mutable_data());
  return array;
}

bool hasShape(const FloatArray& array, const std::vector<size_t>& shape) {
  // Comparing the dimension counts first keeps every axis index below valid for the array.
  if (static_cast<size_t>(array.ndim()) != shape.size()) {
    return false;
  }
  for (size_t axis = 0; axis < shape.size(); axis++) {
    if (static_cast<size_t>(array.shape(axis)) != shape[axis]) {
      return false;
    }
  }
  return true;
}

FloatArray toFloatArray(const py::handle& value) {
  // This constructor converts through numpy and throws numpy's error.
  return FloatArray(py::reinterpret_borrow<py::object>(value));
}

}  // namespace kestrin::vorn::python
