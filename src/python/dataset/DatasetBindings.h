#pragma once

#include <pybind11/pybind11.h>

// The parts of the `dataset` submodule, each registered by Dataset.cc at its
// place in the submodule's order.
namespace kestrin::python {

// `DataSource` (overridable from Python), `FileDataSource`,
// `UnifiedDataSource`.
void defineDataSources(pybind11::module_& dataset);

// `VornDataset`, `NumpyInMemoryDataset`, `VornBatch`.
void defineDatasetRecords(pybind11::module_& dataset);

}  // namespace kestrin::python
