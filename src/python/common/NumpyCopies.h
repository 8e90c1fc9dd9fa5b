#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <numeric>
#include <vector>

// Numeric arrays crossing between native objects and Python, always copied.
namespace kestrin::vorn::python {

using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

// A new array of `shape` in C order holding a copy of as many elements from
// `data` as the shape has.
template <class T>
pybind11::array_t<T> copyToNumpy(const T* data, const std::vector<size_t>& shape) {
  pybind11::array_t<T> array(shape);
  size_t count = std::accumulate(shape.begin(), shape.end(), size_t{1}, std::multiplies<>());
  std::copy_n(data, count, array.mutable_data());
  return array;
}

// Whether the array has exactly the dimensions and extents of `shape`.
bool hasShape(const FloatArray& array, const std::vector<size_t>& shape);

// Any array-like value as a float32 array in C order; numpy's own error when
// it cannot be converted.
FloatArray toFloatArray(const pybind11::handle& value);

}  // namespace kestrin::vorn::python
