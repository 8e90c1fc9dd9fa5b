// The `data.columns` submodule. Values cross only by copy: constructors copy
// their input into new native storage and every read returns new Python
// objects, so no Python object ever views a column's memory.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "data/columns/ArrayColumn.h"
#include "data/columns/Column.h"
#include "data/columns/ValueColumn.h"
#include "python/Registrations.h"
#include "python/common/DeclaredClasses.h"
#include "python/common/NumpyCopies.h"

namespace py = pybind11;

namespace kestrin::python {
namespace {

// The argument of a list form: any sequence except a numpy array. Arrays
// belong to the array forms, which copy them in blocks instead of element
// by element.
template <class T>
struct ListArgument {
  // Wrapping the vector gives list forms a caster of their own, while plain std::vector arguments
  // keep pybind11's ordinary one.
  std::vector<T> values;
};

}  // namespace
}  // namespace kestrin::python

namespace pybind11::detail {

// pybind11 finds casters by specialisation in its own namespace, which is why the enclosing
// namespace is closed and reopened around this one. The specialisation must come before the first
// binding that takes a ListArgument.
template <class T>
struct type_caster<kestrin::python::ListArgument<T>> {
  using Values = std::vector<T>;

  // Declares the `value` member that load fills, and borrows the vector's name so that signatures
  // read as if the argument were the bare vector.
  PYBIND11_TYPE_CASTER(kestrin::python::ListArgument<T>, make_caster<Values>::name);

  bool load(handle source, bool convert) {
    // Returning false raises nothing by itself: pybind11 goes on to the next overload, so an array
    // reaches the constructor that takes a NumpyArray.
    if (isinstance<array>(source)) {
      return false;
    }
    make_caster<Values> values;
    // Passing `convert` on keeps pybind11's first pass over the overloads, which allows no
    // conversions, as strict here as for a plain vector.
    if (!values.load(source, convert)) {
      return false;
    }
    value.values = cast_op<Values&&>(std::move(values));
    return true;
  }
};

}  // namespace pybind11::detail

namespace kestrin::python {
namespace {

using data::ArrayColumn;
using data::Column;
using data::ValueColumn;
using Dim = std::optional<size_t>;

// The flags make the caster convert an array of another layout or element type, so data() points
// at one contiguous run of T. forcecast also admits narrowing casts: a float64 1.7 arrives in a
// uint32 array as 1.
template <class T>
using NumpyArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

using ColumnClass = py::class_<Column, data::ColumnPtr>;

// Naming Column as the base lets `dim` and `__len__`, bound once there, work on the value columns
// too. pybind11 requires the base to be registered before a class of this type is created.
template <class T>
using ValueClass = py::class_<ValueColumn<T>, Column, std::shared_ptr<ValueColumn<T>>>;

template <class T>
using ArrayClass = py::class_<ArrayColumn<T>, Column, std::shared_ptr<ArrayColumn<T>>>;

template <class T>
std::vector<T> valuesOf(const NumpyArray<T>& array) {
  // The caster accepts any number of dimensions, so the rank is checked here before shape(0) is
  // taken as the element count.
  if (array.ndim() != 1) {
    throw std::invalid_argument("Expected 1D array when creating ValueColumn.");
  }
  return std::vector<T>(array.data(), array.data() + array.shape(0));
}

// The caster made the array C-contiguous, so row r starts r * width elements
// in; indexing through numpy would refuse element (r, 0) of a zero width.
template <class T>
std::vector<std::vector<T>> rowsOf(const NumpyArray<T>& array) {
  if (array.ndim() != 2) {
    throw std::invalid_argument("Expected 2D array when creating ArrayColumn.");
  }
  auto width = static_cast<size_t>(array.shape(1));
  std::vector<std::vector<T>> rows(static_cast<size_t>(array.shape(0)));
  for (size_t r = 0; r < rows.size(); r++) {
    // In a (2, 3) array, row 1 covers elements 3 to 5. With shape (2, 0) both rows start at the
    // same pointer and come out empty, so the row count survives.
    const T* start = array.data() + r * width;
    rows[r].assign(start, start + width);
  }
  return rows;
}

template <class T>
void defineValueReads(ValueClass<T>& column_class) {
  // The explicit `-> T` returns a value, not a reference into the column. A negative index does
  // not convert to size_t, so `column[-1]` raises a TypeError instead of counting from the end.
  column_class.def("__getitem__",
                   [](const ValueColumn<T>& column, size_t i) -> T { return column.value(i); });
  column_class.def("data", [](const ValueColumn<T>& column) { return column.data(); });
}

template <class T>
void defineArrayReads(ArrayClass<T>& column_class) {
  // A row leaves as a one-dimensional numpy array holding a copy of its elements, and an empty row
  // as an array of length 0. String rows cannot take this path and are bound separately as lists.
  column_class.def("__getitem__", [](const ArrayColumn<T>& column, size_t i) {
    auto row = column.row(i);
    return vorn::python::copyToNumpy(row.begin(), {row.size()});
  });
  column_class.def("data", [](const ArrayColumn<T>& column) { return column.data(); });
}

void defineTokenColumn(py::module_& columns) {
  using Token = ValueColumn<uint32_t>;
  ValueClass<uint32_t> column_class(columns, "TokenColumn");
  // Overloads are tried in the order they are registered, first without conversions and then with
  // them. A sequence that the list form refuses is still offered to the array form, since numpy
  // can convert sequences too.
  column_class
      .def(py::init([](ListArgument<uint32_t> data, Dim dim) {
             return Token::make(std::move(data.values), dim);
           }),
           py::arg("data"), py::arg("dim") = py::none())
      .def(py::init([](const NumpyArray<uint32_t>& data, Dim dim) {
             return Token::make(valuesOf(data), dim);
           }),
           py::arg("data"), py::arg("dim") = py::none());
  defineValueReads(column_class);
}

void defineDecimalColumn(py::module_& columns) {
  using Decimal = ValueColumn<float>;
  ValueClass<float> column_class(columns, "DecimalColumn");
  column_class
      .def(py::init([](ListArgument<float> data) { return Decimal::make(std::move(data.values)); }),
           py::arg("data"))
      .def(py::init([](const NumpyArray<float>& data) { return Decimal::make(valuesOf(data)); }),
           py::arg("data"));
  defineValueReads(column_class);
}

// The string and timestamp columns, which have a list form only.
template <class T>
void defineListValueColumn(py::module_& columns, const char* name) {
  ValueClass<T> column_class(columns, name);
  // No array overload competes here, so the ordinary vector caster is enough and ListArgument is
  // not needed.
  column_class.def(
      py::init([](std::vector<T> data) { return ValueColumn<T>::make(std::move(data)); }),
      py::arg("data"));
  defineValueReads(column_class);
}

// The token and decimal array columns: a list form, then the 2-D array form.
template <class T>
void defineNumericArrayColumn(py::module_& columns, const char* name) {
  ArrayClass<T> column_class(columns, name);
  column_class
      .def(py::init([](ListArgument<std::vector<T>> data, Dim dim) {
             // The array check in ListArgument sees the outer object only, so a list whose rows
             // are numpy arrays is not turned away by it.
             return ArrayColumn<T>::make(std::move(data.values), dim);
           }),
           py::arg("data"), py::arg("dim") = py::none())
      .def(py::init([](const NumpyArray<T>& data, Dim dim) {
             return ArrayColumn<T>::make(rowsOf(data), dim);
           }),
           py::arg("data"), py::arg("dim") = py::none());
  defineArrayReads(column_class);
}

void defineStringArrayColumn(py::module_& columns) {
  using Strings = ArrayColumn<std::string>;
  ArrayClass<std::string>(columns, "StringArrayColumn")
      .def(
          py::init([](Strings::Rows data, Dim dim) { return Strings::make(std::move(data), dim); }),
          py::arg("data"), py::arg("dim") = py::none())
      .def(
          "__getitem__",
          [](const Strings& column, size_t n) {
            auto row = column.row(n);
            // Copying the row into a vector makes pybind11 return a new list of str, so changes to
            // that list do not reach the column.
            return std::vector<std::string>(row.begin(), row.end());
          },
          py::arg("n"))
      .def("data", [](const Strings& column) { return column.data(); });
}

}  // namespace

void declareColumn(py::module_& data) {
  // The submodule does not exist yet, so its full name is put together from the parent's.
  // defineDataModule calls this ahead of ColumnMap because pybind11 writes a signature when the
  // method is defined, and a class unknown by then would appear under its C++ name.
  declareClass<ColumnClass>(data.attr("__name__").cast<std::string>() + ".columns", "Column");
}

void defineColumnsModule(py::module_& data) {
  auto columns = data.def_submodule("columns");
  columns.attr("MAX_DIM") = std::numeric_limits<uint32_t>::max();

  // Picks up the class that declareColumn registered and gives it its methods. declareColumn must
  // therefore have run on the same parent module first.
  declaredClass<ColumnClass>(columns, "Column")
      .def("dim", &Column::dim)
      .def("__len__", &Column::numRows);

  defineTokenColumn(columns);
  defineDecimalColumn(columns);
  defineListValueColumn<std::string>(columns, "StringColumn");
  defineListValueColumn<int64_t>(columns, "TimestampColumn");
  defineNumericArrayColumn<uint32_t>(columns, "TokenArrayColumn");
  defineStringArrayColumn(columns);
  defineNumericArrayColumn<float>(columns, "DecimalArrayColumn");
}

}  // namespace kestrin::python
