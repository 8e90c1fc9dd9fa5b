/*
 * Registers the data sources that feed the loaders, including a DataSource base that Python code
 * can subclass. That base is set up in two steps: it is declared early, so that the loader's
 * registration can name it, and receives its methods later, together with the native sources
 * derived from it. Calls on a Python subclass go through PyDataSource.
 */
#include "python/dataset/DatasetBindings.h"

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dataset/FileDataSource.h"
#include "dataset/UnifiedDataSource.h"
#include "dataset/cold_start/ColdStartDataSource.h"
#include "python/common/DeclaredClasses.h"
#include "python/dataset/PyDataSource.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using dataset::DataSource;
using DataSourceClass = py::class_<DataSource, dataset::PyDataSource, std::shared_ptr<DataSource>>;

std::shared_ptr<dataset::UnifiedDataSource> makeUnifiedDataSource(
    std::vector<std::shared_ptr<DataSource>> data_sources, const std::vector<double>& probabilities,
    uint32_t stop_data_source_id, uint32_t seed) {
  // Each source is swapped for the form a native holder should keep before the combined source
  // takes the vector. The vector is a converted copy, so the caller's Python list is not altered.
  for (auto& source : data_sources) {
    source = dataset::PyDataSource::forNativeHolder(std::move(source));
  }
  return std::make_shared<dataset::UnifiedDataSource>(std::move(data_sources), probabilities,
                                                      stop_data_source_id, seed);
}

}  // namespace

void declareDataSource(py::module_& dataset) {
  declareClass<DataSourceClass>(dataset.attr("__name__").cast<std::string>(), "DataSource");
}

// `next_batch` takes its count by position only.
void defineDataSources(py::module_& dataset) {
  // Must follow declareDataSource and use the same class alias and name. The empty constructor is
  // what a Python subclass reaches through `super().__init__()`, which pybind11 requires it to
  // call.
  declaredClass<DataSourceClass>(dataset, "DataSource")
      .def(py::init<>())
      .def("next_batch", &DataSource::nextBatch)
      .def("next_line", &DataSource::nextLine)
      .def("resource_name", &DataSource::resourceName)
      .def("restart", &DataSource::restart);

  // Only ever a result of other operations.
  py::class_<dataset::cold_start::ColdStartDataSource, DataSource,
             std::shared_ptr<dataset::cold_start::ColdStartDataSource>>(dataset,
                                                                        "ColdStartDataSource");

  py::class_<dataset::FileDataSource, DataSource, std::shared_ptr<dataset::FileDataSource>>(
      dataset, "FileDataSource")
      .def(py::init<std::string>(), py::arg("filename"));

  // The default seed is a constant, so unlike the loader defaults it neither draws from the global
  // random sequence nor depends on it.
  py::class_<dataset::UnifiedDataSource, DataSource, std::shared_ptr<dataset::UnifiedDataSource>>(
      dataset, "UnifiedDataSource")
      .def(py::init(&makeUnifiedDataSource), py::arg("data_sources"), py::arg("probabilities"),
           py::arg("stop_data_source_id"), py::arg("seed") = 42);
}

}  // namespace kestrin::python
