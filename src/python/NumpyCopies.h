#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

// Float arrays crossing between ops and Python dictionaries, always copied.
namespace kestrin::vorn::python {

using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

// A new float32 array of `shape` in C order holding a copy of as many floats
// from `data` as the shape has elements.
pybind11::array_t<float> copyToNumpy(const float* data, const std::vector<size_t>& shape);

// Whether the array has exactly the dimensions and extents of `shape`.
bool hasShape(const FloatArray& array, const std::vector<size_t>& shape);

// Any array-like value as a float32 array in C order; numpy's own error when
// it cannot be converted.
FloatArray toFloatArray(const pybind11::handle& value);

}  // namespace kestrin::vorn::python
