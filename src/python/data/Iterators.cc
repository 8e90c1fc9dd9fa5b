// The row iterators of the `data` submodule: the interface Python may
// implement, the CSV and JSON-lines readers, and the transformed iterator.
// Sources and iterators from Python are kept with their Python objects, so
// a Python subclass keeps working while only native holders remain.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/iterators/ColumnMapIterator.h"
#include "data/iterators/CsvIterator.h"
#include "data/iterators/JsonIterator.h"
#include "data/iterators/TransformedIterator.h"
#include "python/Registrations.h"
#include "python/common/Nullable.h"
#include "python/data/PyColumnMapIterator.h"
#include "python/dataset/PyDataSource.h"

namespace py = pybind11;

namespace kestrin::python {
namespace {

using data::ColumnMapIterator;
using data::ColumnMapIteratorPtr;
using data::PyColumnMapIterator;
using dataset::DataSource;
using dataset::PyDataSource;

// The default for both CsvIterator constructors and for JsonIterator, so a change here affects all
// three.
constexpr size_t kRowsPerLoad = 1000000;

template <class T>
using IteratorClass = py::class_<T, ColumnMapIterator, std::shared_ptr<T>>;

// A factory instead of a directly bound constructor, because the source must pass through
// forNativeHolder before the iterator stores it. Without that step, a source written in Python
// could lose its Python object, and its overrides with it, while the iterator still reads from it.
std::shared_ptr<data::CsvIterator> csvOverSource(std::shared_ptr<DataSource> source, char delimiter,
                                                 size_t rows_per_load) {
  return std::make_shared<data::CsvIterator>(PyDataSource::forNativeHolder(std::move(source)),
                                             delimiter, rows_per_load);
}

// Reads the whole source into one ColumnMap and leaves no iterator behind. Unlike the
// constructors, the binding gives `delimiter` no default.
data::ColumnMap allCsvRows(std::shared_ptr<DataSource> source, char delimiter) {
  return data::CsvIterator::all(PyDataSource::forNativeHolder(std::move(source)), delimiter);
}

std::shared_ptr<data::JsonIterator> jsonOverSource(std::shared_ptr<DataSource> source,
                                                   std::vector<std::string> columns,
                                                   size_t rows_per_load) {
  return std::make_shared<data::JsonIterator>(PyDataSource::forNativeHolder(std::move(source)),
                                              std::move(columns), rows_per_load);
}

std::shared_ptr<data::TransformedIterator> transformedIterator(
    ColumnMapIteratorPtr iterator, data::TransformationPtr transformation,
    Nullable<data::State> state) {
  // The wrapped iterator goes through forNativeHolder for the same reason as a source does. A
  // state of None is replaced by a new State here, whereas makeLoader passes None on as a null
  // pointer; a given state is shared with the caller's object.
  return std::make_shared<data::TransformedIterator>(
      PyColumnMapIterator::forNativeHolder(std::move(iterator)), std::move(transformation),
      state ? std::move(*state) : std::make_shared<data::State>());
}

}  // namespace

void defineIterators(py::module_& data) {
  // PyColumnMapIterator is the alias class that pybind11 constructs for a Python subclass, so that
  // native calls to the virtual methods can reach its overrides. This registration must stay ahead
  // of the three below, which name ColumnMapIterator as their base.
  py::class_<ColumnMapIterator, PyColumnMapIterator, ColumnMapIteratorPtr>(data,
                                                                           "ColumnMapIterator")
      .def(py::init<>())
      .def("next", &ColumnMapIterator::next)
      .def("restart", &ColumnMapIterator::restart)
      .def("resource_name", &ColumnMapIterator::resourceName);

  // The first argument picks the constructor: a str is taken as a filename, a DataSource object
  // goes to csvOverSource. The delimiter must be a one-character string, since pybind11 raises a
  // ValueError when a longer one is converted to char.
  IteratorClass<data::CsvIterator>(data, "CsvIterator")
      .def(py::init<const std::string&, char, size_t>(), py::arg("filename"),
           py::arg("delimiter") = ',', py::arg("rows_per_load") = kRowsPerLoad)
      .def(py::init(&csvOverSource), py::arg("data_source"), py::arg("delimiter") = ',',
           py::arg("rows_per_load") = kRowsPerLoad)
      .def_static("all", &allCsvRows, py::arg("data_source"), py::arg("delimiter"));

  IteratorClass<data::JsonIterator>(data, "JsonIterator")
      .def(py::init(&jsonOverSource), py::arg("data_source"), py::arg("columns"),
           py::arg("rows_per_load") = kRowsPerLoad);

  // Leaving `state` out and passing None are the same: both arrive as an empty optional.
  IteratorClass<data::TransformedIterator>(data, "TransformedIterator")
      .def(py::init(&transformedIterator), py::arg("iter"), py::arg("transformation"),
           py::arg("state") = py::none());
}

}  // namespace kestrin::python
