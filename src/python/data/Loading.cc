// The batch side of the `data` submodule: tensor specs, the loader, direct
// tensor conversion and the stemmer. Spec lists are copied in; tensors leave
// as `nn.Tensor` objects that take the batches' tensors over.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/Loader.h"
#include "data/OutputColumns.h"
#include "data/TensorConversion.h"
#include "python/Registrations.h"
#include "python/common/Nullable.h"
#include "python/data/PyColumnMapIterator.h"
#include "text/PorterStemmer.h"
#include "utils/random/GlobalRandom.h"

namespace py = pybind11;

namespace kestrin::python {
namespace {

using data::Loader;
using data::OutputColumns;
using data::ValueFillType;

// Leaving out `max_batches` passes the largest size_t, a count that no run of batches reaches.
constexpr size_t kNoBatchLimit = std::numeric_limits<size_t>::max();

void defineOutputColumns(py::module_& data) {
  // The enum must be registered before OutputColumns, whose default argument is turned into a
  // Python object at definition time. export_values also places Ones and SumToOne directly on the
  // `data` module.
  py::enum_<ValueFillType>(data, "ValueFillType")
      .value("Ones", ValueFillType::Ones)
      .value("SumToOne", ValueFillType::SumToOne)
      .export_values();

  // The type of the second argument picks the overload: a str names a values column, a
  // ValueFillType sets the fill. With `indices` alone only the second overload fits, so the fill
  // is Ones.
  py::class_<OutputColumns>(data, "OutputColumns")
      .def(py::init<std::string, std::string>(), py::arg("indices"), py::arg("values"))
      .def(py::init<std::string, ValueFillType>(), py::arg("indices"),
           py::arg("value_fill_type") = ValueFillType::Ones);
}

std::shared_ptr<Loader> makeLoader(data::ColumnMapIteratorPtr data_iterator,
                                   data::TransformationPtr transformation,
                                   Nullable<data::State> state,
                                   std::vector<OutputColumns> input_columns,
                                   std::vector<OutputColumns> output_columns, size_t batch_size,
                                   bool shuffle, bool verbose, size_t shuffle_buffer_size,
                                   uint32_t shuffle_seed) {
  // A state of None reaches the Loader as a null pointer, not as a new State. The iterator goes
  // through forNativeHolder so that one written in Python keeps its Python object for as long as
  // the Loader holds it.
  return std::make_shared<Loader>(
      data::PyColumnMapIterator::forNativeHolder(std::move(data_iterator)),
      std::move(transformation), orNull(std::move(state)), std::move(input_columns),
      std::move(output_columns), batch_size, shuffle, verbose, shuffle_buffer_size, shuffle_seed);
}

// The default seed is drawn here, after ColumnMap.shuffle's.
void defineLoader(py::module_& data) {
  // Default arguments are evaluated once, when this definition runs. Loaders built without a
  // `shuffle_seed` in one process therefore share one seed, and a caller who wants different
  // orders between them must pass seeds. `state` has no default, so None has to be written out.
  py::class_<Loader, data::LoaderPtr>(data, "Loader")
      .def(py::init(&makeLoader), py::arg("data_iterator"), py::arg("transformation"),
           py::arg("state"), py::arg("input_columns"), py::arg("output_columns"),
           py::arg("batch_size"), py::arg("shuffle") = true, py::arg("verbose") = true,
           py::arg("shuffle_buffer_size") = 64000,
           py::arg("shuffle_seed") = global_random::nextSeed())
      .def("next", &Loader::next, py::arg("max_batches") = kNoBatchLimit)
      .def("next_column_map", &Loader::nextColumnMap, py::arg("max_batches") = kNoBatchLimit)
      .def("all", &Loader::all);
}

void defineFunctions(py::module_& data) {
  data.def("to_tensors", &data::toTensors, py::arg("column_map"), py::arg("columns_to_convert"),
           py::arg("batch_size"));
  // Both overloads share one name. pybind11's vector caster refuses a str, so a single word falls
  // through to the second overload and is not split into characters.
  data.def("stem", &text::porter_stemmer::stemAll, py::arg("words"), py::arg("lowercase") = true);
  data.def("stem", &text::porter_stemmer::stem, py::arg("word"), py::arg("lowercase") = true);
}

}  // namespace

void defineLoading(py::module_& data) {
  // OutputColumns comes first because the signatures of Loader and `to_tensors` both name it.
  defineOutputColumns(data);
  defineLoader(data);
  defineFunctions(data);
}

}  // namespace kestrin::python
