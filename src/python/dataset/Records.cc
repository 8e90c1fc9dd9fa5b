/*
 * Exposes datasets and batches to Python as indexable containers. The work has two stages:
 * declareDatasetRecords introduces both class names, and defineDatasetRecords then adds their
 * methods. Indexing returns views into the container, while the constructors copy what they are
 * given.
 */
#include "python/dataset/DatasetBindings.h"

#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "dataset/InMemoryDataset.h"
#include "python/common/DeclaredClasses.h"
#include "python/dataset/NumpyInMemoryDataset.h"
#include "vector/VornBatch.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using dataset::InMemoryDataset;
using DatasetClass = py::class_<InMemoryDataset, std::shared_ptr<InMemoryDataset>>;
using BatchClass = py::class_<VornBatch>;

// A view: the returned object keeps its container's Python object alive.
constexpr auto kView = py::return_value_policy::reference_internal;

// The reference platform's text for an index past the end; it also ends
// Python's iteration over `__getitem__`.
constexpr const char* kPastTheEnd = "vector";

// Valid indices run from 0 to numBatches() - 1. pybind11 turns std::out_of_range into IndexError;
// a negative index does not convert to size_t, so there is no counting from the end.
VornBatch& batchAt(InMemoryDataset& dataset, size_t i) {
  if (i >= dataset.numBatches()) {
    throw std::out_of_range(kPastTheEnd);
  }
  return dataset.batches()[i];
}

// Returns a reference so that kView can expose the stored vector itself. In dataset[0][1] the
// vector keeps the batch object alive, which in turn keeps the dataset alive.
VornVector& vectorAt(VornBatch& batch, size_t i) {
  if (i >= batch.getBatchSize()) {
    throw std::out_of_range(kPastTheEnd);
  }
  return batch.vectors[i];
}

// The items are read as a sequence (an iterator is refused with the
// conversion error) and copied, so nothing is shared with the argument.
template <class T>
std::vector<T> copiesOf(const py::iterable& items) {
  // One item of the wrong type fails the whole cast, so no partly filled container results.
  return items.cast<std::vector<T>>();
}

void defineVornDataset(py::module_& dataset) {
  declaredClass<DatasetClass>(dataset, "VornDataset")
      .def("get", &batchAt, py::arg("i"), kView)
      .def("__getitem__", &batchAt, py::arg("i"), kView)
      .def("__len__", &InMemoryDataset::numBatches)
      .def("save", &InMemoryDataset::save, py::arg("filename"))
      .def_static("load", &InMemoryDataset::load, py::arg("filename"))
      .def(py::init([](const py::iterable& batches) {
             return std::make_shared<InMemoryDataset>(copiesOf<VornBatch>(batches));
           }),
           py::arg("batches"),
           "Builds a dataset from an iterable of VornBatch, copying every batch, which can be "
           "costly.");

  // Comes after VornDataset because pybind11 needs the base registered first. It adds no methods
  // of its own: Python uses the inherited ones, and without an init it cannot construct this
  // class.
  py::class_<dataset::numpy::NumpyInMemoryDataset, InMemoryDataset,
             std::shared_ptr<dataset::numpy::NumpyInMemoryDataset>>(dataset,
                                                                    "NumpyInMemoryDataset");
}

void defineVornBatch(py::module_& dataset) {
  declaredClass<BatchClass>(dataset, "VornBatch")
      .def("batch_size", &VornBatch::getBatchSize)
      .def("get", &vectorAt, py::arg("i"), kView)
      .def("__getitem__", &vectorAt, py::arg("i"), kView)
      .def("__len__", &VornBatch::getBatchSize)
      .def(py::init([](const py::iterable& vectors) {
             return VornBatch(copiesOf<VornVector>(vectors));
           }),
           py::arg("vectors"),
           "Builds a batch from an iterable of VornVector, copying every vector, which can be "
           "costly.");
}

}  // namespace

void declareDatasetRecords(py::module_& dataset) {
  // declareClass takes the module's name rather than the module, so it is read from the same
  // object that the definitions later use.
  const std::string name = dataset.attr("__name__").cast<std::string>();
  declareClass<DatasetClass>(name, "VornDataset");
  declareClass<BatchClass>(name, "VornBatch");
}

void defineDatasetRecords(py::module_& dataset) {
  defineVornDataset(dataset);
  defineVornBatch(dataset);
}

}  // namespace kestrin::python
