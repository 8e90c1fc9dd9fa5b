/*
 * Turns the keyword arguments of Python calls into option structs for training, cold start and
 * evaluation, and builds the iterator through which a retriever reads a CSV file. A struct starts
 * with its C++ defaults, and a keyword replaces a field only when it is present. Training and cold
 * start share one parser, so both receive the Ctrl-C check. Values of the wrong type raise an
 * error, except in the getOptional readers, which treat them as absent.
 */
#include "python/vorn/MachOptions.h"

#include <memory>

#include "data/iterators/CsvIterator.h"
#include "data/iterators/TransformedIterator.h"
#include "data/state/State.h"
#include "data/transformations/casts/CastToArray.h"
#include "dataset/FileDataSource.h"
#include "python/common/CtrlCCheck.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

constexpr size_t kFileRowsPerLoad = 1000000;
constexpr size_t kFileIdDim = 4294967295U;

// Assigns the converted value of `key` when present.
template <typename T>
void read(const py::kwargs& kwargs, const char* key, T& field) {
  if (kwargs.contains(key)) {
    field = kwargs[key].cast<T>();
  }
}

char characterFromKwargs(const py::kwargs& kwargs, const char* key, char absent) {
  // `absent` is a by-value copy that doubles as the result. The conversion to char wants a string
  // of exactly one character, so "\t" works while "" and "||" raise an error.
  read(kwargs, key, absent);
  return absent;
}

}  // namespace

void parseTrainOptions(const py::kwargs& kwargs, mach::TrainOptions& options) {
  read(kwargs, "batch_size", options.batch_size);
  // None cannot convert to an integer, so it is tested first and means the same as leaving the
  // keyword out.
  if (kwargs.contains("max_in_memory_batches") && !kwargs["max_in_memory_batches"].is_none()) {
    options.max_in_memory_batches = kwargs["max_in_memory_batches"].cast<uint64_t>();
  }
  read(kwargs, "verbose", options.verbose);
  // Set whatever the keywords say.
  options.interrupt_check = vorn::python::CtrlCCheck();
}

mach::TrainOptions trainOptionsFromKwargs(const py::kwargs& kwargs) {
  mach::TrainOptions options;
  parseTrainOptions(kwargs, options);
  return options;
}

mach::ColdStartOptions coldStartOptionsFromKwargs(const py::kwargs& kwargs) {
  mach::ColdStartOptions options;
  parseTrainOptions(kwargs, options.train_options);
  // The config is copied out of the Python object, so later changes to that object do not reach
  // these options. None is not a config and raises; omit the keyword instead.
  if (kwargs.contains("variable_length")) {
    options.variable_length = kwargs["variable_length"].cast<data::VariableLengthConfig>();
  }
  if (kwargs.contains("splade_config")) {
    options.splade_config = kwargs["splade_config"].cast<data::SpladeConfig>();
  }
  return options;
}

mach::EvaluateOptions evaluateOptionsFromKwargs(const py::kwargs& kwargs) {
  mach::EvaluateOptions options;
  read(kwargs, "verbose", options.verbose);
  read(kwargs, "use_sparsity", options.use_sparsity);
  return options;
}

char delimiterFromKwargs(const py::kwargs& kwargs) {
  return characterFromKwargs(kwargs, "delimiter", ',');
}

char labelDelimiterFromKwargs(const py::kwargs& kwargs) {
  return characterFromKwargs(kwargs, "label_delimiter", ':');
}

data::ColumnMapIteratorPtr machFileIterator(const std::string& filename,
                                            const std::string& id_column,
                                            const py::kwargs& kwargs) {
  auto source = std::make_shared<dataset::FileDataSource>(filename);
  char delimiter = delimiterFromKwargs(kwargs);
  auto rows = std::make_shared<data::CsvIterator>(source, delimiter, kFileRowsPerLoad);
  char label_delimiter = labelDelimiterFromKwargs(kwargs);
  // Input and output share one name, so the parsed ids replace the text column.
  auto cast = std::make_shared<data::CastToArray<uint32_t>>(id_column, id_column, label_delimiter,
                                                            kFileIdDim);
  // The cast reads no state; the iterator only needs one to hand over.
  return std::make_shared<data::TransformedIterator>(rows, cast, std::make_shared<data::State>());
}

template <>
std::optional<float> getOptional<float>(const py::kwargs& kwargs, const char* key) {
  // The test is for a real Python float: 0.5 is returned, but the int 1 counts as absent.
  if (!kwargs.contains(key) || !py::isinstance<py::float_>(kwargs[key])) {
    return std::nullopt;
  }
  return kwargs[key].cast<float>();
}

template <>
std::optional<bool> getOptional<bool>(const py::kwargs& kwargs, const char* key) {
  // Accepts just True and False. A plain cast would also turn None into false.
  if (!kwargs.contains(key) || !PyBool_Check(kwargs[key].ptr())) {
    return std::nullopt;
  }
  return kwargs[key].cast<bool>();
}

}  // namespace kestrin::python
