// The `dataset` submodules: `VornVector` and its factories, the data
// sources, batches and datasets, and the numpy conversion. A vector made from
// a native result is an owning copy, so it outlives whatever tensor it was
// read from; one read from a batch is a view that keeps the batch alive.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dataset/mach/MachIndex.h"
#include "python/Registrations.h"
#include "python/dataset/DatasetBindings.h"
#include "python/dataset/NumpyConversion.h"
#include "vector/VornVector.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

template <class T>
py::array_t<T> copyToNumpy(const T* data, uint32_t len) {
  py::array_t<T> array(len);
  std::copy_n(data, len, array.mutable_data());
  return array;
}

// A dense vector gives its activations; a sparse one (including any vector of
// length 0) the pair (ids, activations).
py::object toNumpy(const VornVector& vector) {
  auto activations = copyToNumpy(vector.activations, vector.len);
  if (vector.isDense()) {
    return std::move(activations);
  }
  return py::make_tuple(copyToNumpy(vector.active_neurons, vector.len), activations);
}

void defineVornVector(py::module_& dataset) {
  py::class_<VornVector>(dataset, "VornVector")
      .def("to_string", &VornVector::toString)
      .def("__str__", &VornVector::toString)
      .def("__repr__", &VornVector::toString)
      .def("to_numpy", &toNumpy);
}

// The class alone for now, so that native calls can take and return indexes.
void defineMachIndex(py::module_& dataset) {
  using dataset::mach::MachIndex;
  py::class_<MachIndex, std::shared_ptr<MachIndex>>(dataset, "MachIndex");
}

void defineVectorFactories(py::module_& dataset) {
  dataset.def("make_sparse_vector", &VornVector::makeSparseVector, py::arg("indices"),
              py::arg("values"));
  dataset.def("make_dense_vector", &VornVector::makeDenseVector, py::arg("values"));
}

}  // namespace

void defineDatasetModule(py::module_& module) {
  module.def_submodule("dataset_internal");
  auto dataset = module.def_submodule("dataset");
  dataset.def_submodule("blocks");
  defineVornVector(dataset);
  defineMachIndex(dataset);
  defineDataSources(dataset);
  defineVectorFactories(dataset);
  defineDatasetRecords(dataset);
  dataset.def("from_numpy", &kestrin::dataset::numpy::numpyToVornDataset, py::arg("data"),
              py::arg("batch_size"));
}

}  // namespace kestrin::python
