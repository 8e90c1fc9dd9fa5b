// The `dataset` submodules: `VornVector` and its factories, explanations,
// the MACH index, the tokenizers, encoders and blocks, the loader, the data
// sources, batches and datasets, the numpy conversion, SVM and click-through loading, the dataset
// comparisons and the rankers. A vector made from a native result is an owning copy, so it outlives
// whatever tensor it was read from; one read from a batch is a view that keeps the batch alive.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "dataset/blocks/Explanation.h"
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
    return activations;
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

std::string explanationText(const dataset::Explanation& explanation) {
  std::ostringstream text;
  text << "column_name: \"" << explanation.column_name << "\" | keyword: \"" << explanation.keyword
       << "\" | percentage_significance: " << explanation.percentage_significance;
  return text.str();
}

void defineExplanation(py::module_& dataset) {
  using dataset::Explanation;
  py::class_<Explanation>(dataset, "Explanation",
                          "An input column responsible for a predicted outcome.")
      .def("__str__", &explanationText)
      .def("__repr__", &explanationText)
      .def_readonly("percentage_significance", &Explanation::percentage_significance,
                    "The column's contribution to the predicted outcome: positive or negative "
                    "depending on the relationship between the column and the prediction "
                    "(negative when they are negatively correlated).")
      .def_readonly("keyword", &Explanation::keyword,
                    "A brief description of the value in the column.")
      .def_readonly("column_name", &Explanation::column_name,
                    "Identifies the responsible input column.");
}

void defineMachIndex(py::module_& dataset) {
  using dataset::mach::MachIndex;
  py::class_<MachIndex, std::shared_ptr<MachIndex>>(dataset, "MachIndex")
      .def("num_entities", &MachIndex::numEntities)
      .def("num_hashes", &MachIndex::numHashes)
      .def("output_range", &MachIndex::numBuckets)
      .def("save", &MachIndex::save, py::arg("filename"))
      .def_static("load", &MachIndex::load, py::arg("path"), py::pos_only());
}

void defineVectorFactories(py::module_& dataset) {
  dataset.def("make_sparse_vector", &VornVector::makeSparseVector, py::arg("indices"),
              py::arg("values"));
  dataset.def("make_dense_vector", &VornVector::makeDenseVector, py::arg("values"));
}

}  // namespace

void defineDatasetModule(py::module_& module) {
  auto dataset_internal = module.def_submodule("dataset_internal");
  auto dataset = module.def_submodule("dataset");
  auto blocks = dataset.def_submodule("blocks");
  declareDataSource(dataset);
  declareDatasetRecords(dataset);
  defineVornVector(dataset);
  defineExplanation(dataset);
  defineMachIndex(dataset);
  defineBlockBase(dataset_internal);
  defineTokenizers(dataset_internal, dataset);
  defineEncoders(dataset);
  defineTextBlock(blocks);
  defineFeatureBlocks(dataset_internal, blocks);
  defineDatasetLoader(dataset, dataset_internal);
  defineDataSources(dataset);
  defineVectorFactories(dataset);
  defineClickThroughLoading(dataset);
  defineDatasetRecords(dataset);
  defineSvmLoading(dataset);
  // None is no batch size, so a call without one fails argument conversion.
  dataset.def("from_numpy", &kestrin::dataset::numpy::numpyToVornDataset, py::arg("data"),
              py::arg("batch_size") = py::none());
  defineDatasetComparisons(dataset_internal);
  defineRankers(dataset);
}

}  // namespace kestrin::python
