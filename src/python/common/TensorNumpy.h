#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "automl/pax/BackendResult.h"
#include "engine/Tensor.h"

// Tensors to and from numpy arrays. The arrays made here own their buffers:
// the values are copied once out of the tensor and never again.
namespace kestrin::vorn::python {

template <class T>
using ContiguousArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

// Takes the activations' arrays over as numpy arrays: the tuple (uint32 ids,
// float32 values) when they carry ids, the values alone otherwise; each
// (rows, width), or (width) for a single row of a single-row result.
pybind11::object activationsToNumpy(automl::pax::Activations activations);

// A tensor with a fixed number of nonzeros in flat storage as numpy arrays
// of its own, shaped as above (`flat_single_row` flattens a single row).
// Fails with std::runtime_error for a tensor without fixed nonzeros or flat
// storage.
pybind11::object tensorToNumpy(const TensorPtr& tensor, bool flat_single_row);

// Every row's best k entries as the tuple (indices, values), shaped as
// above with k columns; k must lie between 1 and the tensor's nonzeros.
pybind11::object tensorToNumpyTopK(const TensorPtr& tensor, bool flat_single_row, uint32_t k);

// A sparse tensor of copies of the (batch size, nonzeros) arrays, which must
// have one shape; the tensor checks every id against `dense_dim`.
TensorPtr sparseTensorFromNumpy(const ContiguousArray<uint32_t>& indices,
                                const ContiguousArray<float>& values, size_t dense_dim,
                                bool with_grad);

// A dense tensor of a copy of the (batch size, dimension) values.
TensorPtr denseTensorFromNumpy(const ContiguousArray<float>& values, bool with_grad);

}  // namespace kestrin::vorn::python
