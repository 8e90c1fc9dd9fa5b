/*
 * Checks an array's dimensions against an expected shape and converts Python values to C-ordered
 * float32 arrays.
 */
#include "python/common/NumpyCopies.h"

namespace py = pybind11;

namespace kestrin::vorn::python {

bool hasShape(const FloatArray& array, const std::vector<size_t>& shape) {
  // The rank is compared first because the loop reads one extent for each entry of `shape`.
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
