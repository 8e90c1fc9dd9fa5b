// The auto-model classes on the `vorn` submodule: `Validation`,
// `TrainOptions` and `TextDatasetConfig`, the values that travel with a
// model's training and text-dataset calls, then `Paxmodel` itself. Each
// Python object of the three value classes owns its native value; native
// code only ever receives copies.

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automl/featurizers/TextDatasetConfig.h"
#include "automl/pax/TrainOptions.h"
#include "python/Registrations.h"
#include "python/automl/PaxmodelClass.h"
#include "python/automl/ValidationOptions.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using automl::TextDatasetConfig;
using automl::pax::TrainOptions;
using automl::python::ValidationOptions;

// Python's help shows this text as it stands. Its first line spells out the constructor's
// signature by hand, so it has to change together with the argument names and defaults in
// defineValidation.
constexpr const char* kValidationDoc =
    R"(Validation(filename, metrics, interval=None, use_sparse_inference=False)

A validation configuration: it stores the necessary information for the model
to perform validation during training.

Args:
    filename (str): The name of the validation file.
    metrics (List[str]): The metrics to compute for validation.
    interval (Optional[int]): The number of batches between validation runs:
        interval=10 means that the validation metrics are computed every 10
        batches. Without it, validation runs after each epoch.
    use_sparse_inference (bool): Optional, defaults to False. When True,
        validation uses sparse inference.

No method takes a Validation: a training call gets its properties, the
file as val_data, the metrics as val_metrics and the interval through
TrainOptions.

Example:
    >>> validation = vorn.Validation(
    ...     "validation.csv", metrics=["categorical_accuracy"], interval=10
    ... )
    >>> options = vorn.TrainOptions()
    >>> options.steps_per_validation = validation.steps_per_validation
    >>> options.sparse_validation = validation.sparse_validation
    >>> model.train(dataset.FileDataSource("train.csv"), learning_rate=0.001, epochs=5,
    ...             val_data=dataset.FileDataSource(validation.filename),
    ...             val_metrics=validation.metrics, options=options)
)";

// Serves as the Python constructor. The arguments arrive by value, already converted from Python,
// so the strings and the list can be moved into the result.
ValidationOptions makeValidation(std::string filename, std::vector<std::string> metrics,
                                 std::optional<uint32_t> interval, bool use_sparse_inference) {
  // The values are matched to members by position, so reordering the members of ValidationOptions
  // means reordering them here too.
  return ValidationOptions{std::move(filename), std::move(metrics), interval, use_sparse_inference};
}

void defineValidation(py::module_& vorn) {
  // The object is read-only after construction, and each getter returns a copy: appending to the
  // list read from `metrics` leaves the object unchanged. Two properties are named differently
  // from their constructor arguments, `interval` being read as `steps_per_validation` and
  // `use_sparse_inference` as `sparse_validation`, the same names that TrainOptions uses, so
  // values can be assigned straight across.
  py::class_<ValidationOptions>(vorn, "Validation", kValidationDoc)
      .def(py::init(&makeValidation), py::arg("filename"), py::arg("metrics"),
           py::arg("interval") = std::nullopt, py::arg("use_sparse_inference") = false)
      .def_property_readonly("filename",
                             [](const ValidationOptions& self) { return self.filename; })
      .def_property_readonly("metrics", [](const ValidationOptions& self) { return self.metrics; })
      .def_property_readonly("steps_per_validation",
                             [](const ValidationOptions& self) { return self.interval; })
      .def_property_readonly("sparse_validation", [](const ValidationOptions& self) {
        return self.use_sparse_inference;
      });
}

void defineTrainOptions(py::module_& vorn) {
  // The constructor takes no arguments, so Python code starts from the native defaults and assigns
  // the fields it wants to change. Each assignment converts the value to the member's type, and
  // one that does not convert raises TypeError at that point rather than during training.
  py::class_<TrainOptions>(vorn, "TrainOptions")
      .def(py::init<>())
      .def_readwrite("batch_size", &TrainOptions::batch_size)
      .def_readwrite("max_in_memory_batches", &TrainOptions::max_in_memory_batches)
      .def_readwrite("steps_per_validation", &TrainOptions::steps_per_validation)
      .def_readwrite("sparse_validation", &TrainOptions::sparse_validation)
      .def_readwrite("verbose", &TrainOptions::verbose)
      .def_readwrite("logging_interval", &TrainOptions::logging_interval)
      .def_readwrite("shuffle_config", &TrainOptions::shuffle_config);
}

// The delimiter byte as a one-character str read as Latin-1, so that any
// byte has a text form.
py::object labelDelimiter(const TextDatasetConfig& config) {
  // An unset delimiter reads as None, which keeps it distinct from any real byte.
  if (!config.label_delimiter) {
    return py::none();
  }
  const char delimiter = *config.label_delimiter;
  // The decoder returns a new reference, so it is stolen; borrowing it would leak the string. Byte
  // 0xE9, for example, becomes the single character U+00E9.
  return py::reinterpret_steal<py::object>(PyUnicode_DecodeLatin1(&delimiter, 1, nullptr));
}

void defineTextDatasetConfig(py::module_& vorn) {
  // There is no constructor here, so calling the class from Python raises TypeError and instances
  // come from native code alone.
  py::class_<TextDatasetConfig>(vorn, "TextDatasetConfig")
      .def_property_readonly("text_column",
                             [](const TextDatasetConfig& self) { return self.text_column; })
      .def_property_readonly("label_column",
                             [](const TextDatasetConfig& self) { return self.label_column; })
      .def_property_readonly("label_delimiter", &labelDelimiter);
}

}  // namespace

// The value classes are registered before Paxmodel, because pybind11 writes a method's signature
// when the method is defined and can show a Python name only for types it already knows. The entry
// point likewise declares the column type and the temporal configuration before it calls this
// function.
void definePaxmodelClasses(py::module_& vorn) {
  defineValidation(vorn);
  defineTrainOptions(vorn);
  defineTextDatasetConfig(vorn);
  definePaxmodel(vorn);
}

}  // namespace kestrin::python
