#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "engine/Tensor.h"

namespace kestrin::vorn::python {

// A tensor with a fixed number of nonzeros in flat storage as numpy arrays
// of its own: the tuple (uint32 indices, float32 values) for a sparse tensor,
// the values alone for a dense one, each (batch size, nonzeros), or
// (nonzeros) for a single row when `flat_single_row` is set. Fails with
// std::runtime_error for a tensor without fixed nonzeros or flat storage.
pybind11::object tensorToNumpy(const TensorPtr& tensor, bool flat_single_row);

// Every row's best k entries as the tuple (indices, values), shaped as
// above with k columns; k must lie between 1 and the tensor's nonzeros.
pybind11::object tensorToNumpyTopK(const TensorPtr& tensor, bool flat_single_row, uint32_t k);

}  // namespace kestrin::vorn::python
