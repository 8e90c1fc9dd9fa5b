// The `data.transformations` submodule: the state, the transformation
// interface with its byte form, pipelines, the string casts and the
// configurations of the transformations native code builds. Python
// cannot implement a transformation: every object wraps a native one, and a
// transformation loaded from bytes comes back as its most specific class.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/state/State.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/Transformation.h"
#include "data/transformations/casts/CastToArray.h"
#include "data/transformations/casts/CastToValue.h"
#include "data/transformations/cold_start/VariableLengthConfig.h"
#include "data/transformations/text/SpladeAugmentation.h"
#include "data/transformations/text/SpladeConfig.h"
#include "dataset/mach/MachIndex.h"
#include "python/Registrations.h"
#include "python/common/Nullable.h"
#include "python/common/Pickle.h"

namespace py = pybind11;

namespace kestrin::python {
namespace {

using data::CastToArray;
using data::CastToValue;
using data::Pipeline;
using data::State;
using data::Transformation;
using data::TransformationPtr;

// Names Transformation as the pybind11 base, so defineTransformation must have run before a class
// is registered through this alias: pybind11 throws on a base it does not know. The shared_ptr
// holder lets Python and native owners, such as a Pipeline, keep the same object alive.
template <class T>
using TransformationClass = py::class_<T, Transformation, std::shared_ptr<T>>;

// The constructor without arguments and the one with `mach_index` are separate overloads. Since
// `mach_index` has no default, `State()` can only take the first and a call that passes an index
// only the second.
void defineState(py::module_& transformations) {
  py::class_<State, data::StatePtr>(transformations, "State")
      .def(py::init<>())
      .def(py::init([](Nullable<dataset::mach::MachIndex> mach_index) {
             return std::make_shared<State>(orNull(std::move(mach_index)));
           }),
           py::arg("mach_index"));
}

// There is no `py::init` here, so Python gets transformations only from the derived classes or
// from `deserialize`. The two `__call__` overloads differ in argument count: `t(columns)` runs
// applyStateless and `t(columns, state)` runs apply. Giving `state` a default would blur that
// choice.
void defineTransformation(py::module_& transformations) {
  py::class_<Transformation, TransformationPtr>(transformations, "Transformation")
      .def("__call__", &Transformation::applyStateless, py::arg("columns"))
      .def("__call__", &Transformation::apply, py::arg("columns"), py::arg("state"))
      .def("serialize",
           [](const Transformation& transformation) {
             // The explicit `py::bytes` matters: pybind11 turns a plain std::string into a `str`
             // by decoding it as UTF-8, which raises an error on arbitrary binary data.
             return py::bytes(transformation.serialize());
           })
      .def_static("deserialize", &Transformation::deserialize, py::arg("binary"));
}

// The Python list is converted into a new vector of shared pointers, so the pipeline shares the
// transformation objects with the caller but not the list. Appending to that list afterwards does
// not reach the pipeline. Without an argument the pipeline starts from zero transformations.
void definePipeline(py::module_& transformations) {
  TransformationClass<Pipeline>(transformations, "Pipeline")
      .def(py::init<std::vector<TransformationPtr>>(),
           py::arg("transformations") = std::vector<TransformationPtr>{})
      .def("then", &Pipeline::then, py::arg("transformation"));
}

// The token and string array casts take a 32-bit dimension, the decimal one
// a 64-bit one.
template <class T, class DimInt>
void defineArrayCast(py::module_& transformations, const char* name) {
  // DimInt sets which Python integers `dim` accepts, independently of the element type T. With
  // uint32_t, a `dim` of 4294967296 (2 to the 32nd) fails argument conversion before the
  // constructor runs; with uint64_t it gets through. None becomes an empty optional. `delimiter`
  // has no default and, being a char, must be a one-character string.
  TransformationClass<CastToArray<T>>(transformations, name)
      .def(py::init([](std::string input_column, std::string output_column, char delimiter,
                       std::optional<DimInt> dim) {
             return std::make_shared<CastToArray<T>>(std::move(input_column),
                                                     std::move(output_column), delimiter, dim);
           }),
           py::arg("input_column"), py::arg("output_column"), py::arg("delimiter"),
           py::arg("dim") = py::none());
}

void defineCasts(py::module_& transformations) {
  // Each CastToValue instantiation is a distinct C++ type, so each needs a Python class of its
  // own. Of the three single-value casts registered here, only this one exposes `dim`; passing it
  // to ToDecimals or ToTimestamps is a TypeError.
  TransformationClass<CastToValue<uint32_t>>(transformations, "ToTokens")
      .def(py::init([](std::string input_column, std::string output_column,
                       std::optional<uint32_t> dim) {
             return std::make_shared<CastToValue<uint32_t>>(std::move(input_column),
                                                            std::move(output_column), dim);
           }),
           py::arg("input_column"), py::arg("output_column"), py::arg("dim") = py::none());
  defineArrayCast<uint32_t, uint32_t>(transformations, "ToTokenArrays");
  defineArrayCast<std::string, uint32_t>(transformations, "ToStringArrays");
  TransformationClass<CastToValue<float>>(transformations, "ToDecimals")
      .def(py::init<std::string, std::string>(), py::arg("input_column"), py::arg("output_column"));
  // The second template argument is what widens `dim` here; the element type stays float.
  defineArrayCast<float, uint64_t>(transformations, "ToDecimalArrays");
  // The format is passed on as text and is not checked at this point. In strftime notation the
  // default describes dates such as 2024-03-09.
  TransformationClass<CastToValue<int64_t>>(transformations, "ToTimestamps")
      .def(py::init<std::string, std::string, std::string>(), py::arg("input_column"),
           py::arg("output_column"), py::arg("format") = "%Y-%m-%d");
}

void defineConfigurations(py::module_& transformations) {
  using data::VariableLengthConfig;
  // Python can create this configuration only with its default values or restore it from pickled
  // bytes. No field is exposed, so code that needs other values has to receive them in pickled
  // form.
  py::class_<VariableLengthConfig, std::shared_ptr<VariableLengthConfig>>(transformations,
                                                                          "VariableLengthConfig")
      .def(py::init<>())
      .def(vorn::python::getPickleFunction<VariableLengthConfig>(), py::arg("bytes"));
}

// Unpickling a SpladeConfig loads the files its bytes name: such pickles are
// trusted input, like any Python pickle.
void defineSplade(py::module_& transformations) {
  using data::SpladeAugmentation;
  using data::SpladeConfig;
  // The `py::arg` list must keep the order of the types in `py::init`, because pybind11 pairs them
  // by position. The two augmentation limits are independent optionals: passing only
  // `augmentation_frac=0.5` still hands over `n_augmented_tokens=100` as well, and a caller who
  // wants no count must pass None for it.
  py::class_<SpladeConfig, data::SpladeConfigPtr>(transformations, "SpladeConfig")
      .def(py::init<std::string, std::string, std::optional<uint64_t>, std::optional<float>, bool,
                    uint64_t, bool, std::optional<uint32_t>>(),
           py::arg("model_checkpoint"), py::arg("tokenizer_vocab"),
           py::arg("n_augmented_tokens") = 100, py::arg("augmentation_frac") = py::none(),
           py::arg("filter_tokens") = true, py::arg("batch_size") = 4096,
           py::arg("lowercase") = true, py::arg("strong_sample_override") = 7)
      .def(
          vorn::python::getPickleFunction<SpladeConfig, &SpladeConfig::save, &SpladeConfig::load>(),
          py::arg("bytes"));
  // The two constructors cannot be confused: the first needs `config`, the second needs both
  // `model` and `tokenizer`. The second has no `lowercase` or `strong_sample_override`, so those
  // two settings can be given only through a SpladeConfig. Its defaults repeat the ones of
  // SpladeConfig by hand, so a change to one list must be made in the other.
  TransformationClass<SpladeAugmentation>(transformations, "SpladeAugmentation")
      .def(py::init<std::string, std::string, const SpladeConfig&>(), py::arg("input_column"),
           py::arg("output_column"), py::arg("config"))
      .def(py::init<std::string, std::string, vorn::ModelPtr, SpladeAugmentation::WordpiecePtr,
                    std::optional<uint64_t>, std::optional<float>, bool, uint64_t>(),
           py::arg("input_column"), py::arg("output_column"), py::arg("model"),
           py::arg("tokenizer"), py::arg("n_augmented_tokens") = 100,
           py::arg("augmentation_frac") = py::none(), py::arg("filter_tokens") = true,
           py::arg("batch_size") = 4096);
}

}  // namespace

// Order matters here. State comes before Transformation so that the signature text pybind11 builds
// for `__call__` shows the Python name of State, and Transformation comes before the pipeline, the
// casts and SpladeAugmentation, which name it as their base. In defineSplade, likewise, the
// configuration is registered ahead of the class that takes it.
void defineTransformationsModule(py::module_& data) {
  auto transformations = data.def_submodule("transformations");
  defineState(transformations);
  defineTransformation(transformations);
  definePipeline(transformations);
  defineCasts(transformations);
  defineConfigurations(transformations);
  defineNerFeatureConfig(transformations);
  defineNerTags(transformations);
  defineSplade(transformations);
  defineNerTokenFromStringArray(transformations);
}

}  // namespace kestrin::python
