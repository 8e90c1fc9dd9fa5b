// The `data` submodule: column maps, its children `columns` and
// `transformations`, then the row iterators and the batch side. A Python
// ColumnMap owns its map alone; the columns in it are shared with every other
// holder.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "data/columns/ColumnMap.h"
#include "python/Registrations.h"
#include "utils/random/GlobalRandom.h"

namespace py = pybind11;

namespace kestrin::python {
namespace {

using data::ColumnMap;

// The entries of a map as they were when iteration began: a concat or split
// during the loop empties the map, and must not pull entries from under the
// iterator.
class ColumnMapEntries {
 public:
  using Entry = std::pair<std::string, data::ColumnPtr>;

  explicit ColumnMapEntries(const ColumnMap& map) : _entries(map.begin(), map.end()) {}

  const Entry& next() {
    if (_position == _entries.size()) {
      throw py::stop_iteration();
    }
    return _entries[_position++];
  }

 private:
  std::vector<Entry> _entries;
  size_t _position = 0;
};

void defineColumnMap(py::module_& data) {
  // Like the iterators pybind11 makes: a type of this module only, set on no
  // module attribute.
  py::class_<ColumnMapEntries>(py::handle(), "iterator", py::module_local())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &ColumnMapEntries::next);

  py::class_<ColumnMap>(data, "ColumnMap")
      .def(py::init<ColumnMap::NamedColumns>(), py::arg("columns"))
      .def(py::init(&ColumnMap::fromMapInput), py::arg("sample"))
      .def(py::init(&ColumnMap::fromMapInputBatch), py::arg("samples"))
      .def("num_rows", &ColumnMap::numRows)
      .def("__getitem__", &ColumnMap::getColumn)
      .def(
          "__iter__", [](const ColumnMap& map) { return ColumnMapEntries(map); },
          py::keep_alive<0, 1>())
      .def("__len__", &ColumnMap::numRows)
      .def("columns", &ColumnMap::columns)
      .def("shuffle", &ColumnMap::shuffle, py::arg("seed") = global_random::nextSeed())
      .def("concat", &ColumnMap::concat, py::arg("other"))
      .def("split", &ColumnMap::split, py::arg("offset"));
}

}  // namespace

void defineDataModule(py::module_& data) {
  declareColumn(data);
  defineColumnMap(data);
  defineColumnsModule(data);
  defineTransformationsModule(data);
  defineIterators(data);
  defineLoading(data);
}

}  // namespace kestrin::python
