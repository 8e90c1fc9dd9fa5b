// `vorn.Paxmodel`: the Python face of the auto-model's front class. Every
// method converts its arguments, calls one front operation and converts the
// result back; the bindings keep no state of their own.

#include "python/automl/PaxmodelClass.h"

#include <pybind11/iostream.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "automl/pax/PAX.h"
#include "data/transformations/cold_start/VariableLengthConfig.h"
#include "python/automl/CreateArgumentMap.h"
#include "python/automl/PaxConversions.h"
#include "python/automl/PaxmodelDocs.h"
#include "python/automl/PaxmodelMembers.h"
#include "python/common/CtrlCCheck.h"
#include "python/common/Nullable.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using automl::ColumnDataTypes;
using automl::UserTemporalRelationships;
using automl::pax::DataSourcePtr;
using automl::pax::Label;
using automl::pax::PAX;
using automl::pax::PAXPtr;
using automl::pax::TrainOptions;
using automl::pax::python::callOptionsFromKwargs;
using automl::pax::python::resultToPython;
using Callbacks = std::vector<vorn::callbacks::CallbackPtr>;
using Strings = std::vector<std::string>;

// Native writes to std::cout and std::cerr reach Python's sys.stdout and
// sys.stderr for the length of a call that builds or trains a model.
using RedirectOutput = py::call_guard<py::scoped_ostream_redirect, py::scoped_estream_redirect>;

// Present as keys, whatever their values: each names what replaced it.
constexpr std::pair<const char*, const char*> kRetiredKeywords[] = {
    {"integer_target",
     "Argument 'integer_target' is deprecated. Please use vorn.types.categorical(type='int'), or "
     "type='str' for the target data type."},
    {"n_target_classes",
     "Argument 'n_target_classes' is deprecated. Please use vorn.types.categorical(n_classes=10) "
     "for the target data type."},
    {"options",
     "Argument 'options' is deprecated. Please use pass any args from options as regular kwargs "
     "to PAX."},
};

// Factory behind the Python constructor. It looks for retired keywords first, then for the target,
// and builds the option map and the pretrained model once both checks have passed. `target` is
// optional in C++ although a model needs one: that way an omitted target and an explicit None both
// reach the check below and get its message, instead of pybind11's generic TypeError about
// arguments.
PAXPtr makePaxmodel(ColumnDataTypes data_types,
                    const UserTemporalRelationships& temporal_tracking_relationships,
                    const std::optional<std::string>& target, char delimiter,
                    const std::optional<std::string>& model_config,
                    const py::object& pretrained_model, const py::kwargs& kwargs) {
  // The table is walked in order and the first match ends the call: with both `options` and
  // `n_target_classes` given, the message about `n_target_classes` is raised. Because this runs
  // before the target check, a call that passes `integer_target` and omits the target hears about
  // the retired keyword first.
  for (const auto& [keyword, message] : kRetiredKeywords) {
    if (kwargs.contains(keyword)) {
      // pybind11 turns std::invalid_argument into a Python ValueError.
      throw std::invalid_argument(message);
    }
  }
  // Tests for an absent value, not for an empty name: an empty string counts as given and goes on
  // to the front class.
  if (!target) {
    throw std::invalid_argument(
        "The 'target' parameter is required but was not specified. Please provide a valid column "
        "name.");
  }
  // `kwargs` holds the keywords that match no `py::arg` name of the constructor, so
  // `time_granularity="weekly"` arrives here while `delimiter=";"` fills its own parameter.
  const auto options = automl::pax::python::createArgumentMap(kwargs);
  // `data_types` is moved from, so it must not be read after this statement. Dereferencing
  // `target` relies on the check above.
  return std::make_shared<PAX>(
      std::move(data_types), temporal_tracking_relationships, *target, delimiter, model_config,
      automl::pax::python::pretrainedModelFromPython(pretrained_model), options);
}

// pybind11 pairs parameters with the `py::arg` names in `defineTraining` by position, so the two
// lists must keep the same order. `val_data` and `comm` are Nullable because None is their Python
// default; `orNull` unwraps them for the front class. A misspelt keyword lands in `kwargs` and is
// left to `callOptionsFromKwargs`, not to pybind11's own check.
py::object train(PAX& model, const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                 const Strings& train_metrics, Nullable<dataset::DataSource> val_data,
                 const Strings& val_metrics, const Callbacks& callbacks,
                 const TrainOptions& options, Nullable<vorn::DistributedComm> comm,
                 const py::kwargs& kwargs) {
  // C++ leaves the order of evaluating arguments open; that does no harm here, since the two moves
  // empty different parameters and neither is read again.
  return resultToPython(model.train(data, learning_rate, epochs, train_metrics,
                                    orNull(std::move(val_data)), val_metrics, callbacks, options,
                                    orNull(std::move(comm)), callOptionsFromKwargs(kwargs),
                                    vorn::python::CtrlCCheck()));
}

// Passes a CtrlCCheck on as train does, whereas predict and predictBatch run without one. The two
// flags are neighbouring bools, so swapping them would still compile.
py::object evaluate(PAX& model, const DataSourcePtr& data, const Strings& metrics,
                    bool sparse_inference, bool verbose, const py::kwargs& kwargs) {
  return resultToPython(model.evaluate(data, metrics, sparse_inference, verbose,
                                       callOptionsFromKwargs(kwargs), vorn::python::CtrlCCheck()));
}

// The return type is a plain Python object because the flags, `top_k` and the kind of model decide
// what comes back, such as an array, a pair or a single number. `top_k` is empty when Python
// passes None or leaves it out.
py::object predict(PAX& model, const MapInput& sample, bool sparse_inference,
                   bool return_predicted_class, std::optional<uint32_t> top_k,
                   const py::kwargs& kwargs) {
  return resultToPython(model.predict(sample, sparse_inference, return_predicted_class, top_k,
                                      callOptionsFromKwargs(kwargs)));
}

py::object predictBatch(PAX& model, const MapInputBatch& samples, bool sparse_inference,
                        bool return_predicted_class, std::optional<uint32_t> top_k,
                        const py::kwargs& kwargs) {
  return resultToPython(model.predictBatch(samples, sparse_inference, return_predicted_class, top_k,
                                           callOptionsFromKwargs(kwargs)));
}

// The two column lists have the same C++ type, so a swap between strong and weak would compile
// unnoticed. `variable_length` is an optional of its own: an explicit None arrives empty, while
// leaving it out gives a default-built configuration.
py::object coldStart(PAX& model, const DataSourcePtr& data, const Strings& strong_column_names,
                     const Strings& weak_column_names,
                     const std::optional<data::VariableLengthConfig>& variable_length,
                     float learning_rate, uint32_t epochs, const Strings& train_metrics,
                     Nullable<dataset::DataSource> val_data, const Strings& val_metrics,
                     const Callbacks& callbacks, const TrainOptions& options,
                     Nullable<vorn::DistributedComm> comm, const py::kwargs& kwargs) {
  return resultToPython(model.coldstart(
      data, strong_column_names, weak_column_names, variable_length, learning_rate, epochs,
      train_metrics, orNull(std::move(val_data)), val_metrics, callbacks, options,
      orNull(std::move(comm)), callOptionsFromKwargs(kwargs), vorn::python::CtrlCCheck()));
}

// The `py::arg` names are the public Python keywords, so renaming one breaks callers. `train`
// declares nine names for its nine parameters after the model; the trailing `kwargs` takes no
// name.
void defineTraining(PaxmodelClass& paxmodel) {
  // pybind11 converts default values to Python objects once, when this runs, so TrainOptions must
  // already be registered with Python by then. Calls to `train` that leave `options` out share
  // that one object.
  paxmodel
      .def("train", &train, py::arg("data"), py::arg("learning_rate"), py::arg("epochs"),
           py::arg("train_metrics") = Strings{}, py::arg("val_data") = py::none(),
           py::arg("val_metrics") = Strings{}, py::arg("callbacks") = Callbacks{},
           py::arg("options") = TrainOptions(), py::arg("comm") = py::none(), RedirectOutput())
      .def("train_batch", converted(&PAX::trainBatch), py::arg("batch"),
           py::arg("learning_rate") = 0.001, paxmodel_docs::kTrainBatch, RedirectOutput())
      .def("set_output_sparsity", &PAX::setOutputSparsity, py::arg("sparsity"),
           py::arg("rebuild_hash_tables") = false, RedirectOutput())
      .def("evaluate", &evaluate, py::arg("data"), py::arg("metrics") = Strings{},
           py::arg("sparse_inference") = false, py::arg("verbose") = true, RedirectOutput());
}

// None of these bindings redirects output, unlike the training group. The `std::nullopt` defaults
// show as None in Python and rely on the optional casters of `pybind11/stl.h`.
void defineInference(PaxmodelClass& paxmodel) {
  paxmodel
      .def("predict", &predict, py::arg("sample"), py::arg("sparse_inference") = false,
           py::arg("return_predicted_class") = false, py::arg("top_k") = std::nullopt,
           paxmodel_docs::kPredict)
      .def("predict_batch", &predictBatch, py::arg("samples"), py::arg("sparse_inference") = false,
           py::arg("return_predicted_class") = false, py::arg("top_k") = std::nullopt,
           paxmodel_docs::kPredictBatch)
      .def("predict_activations_batch", converted(&PAX::predictActivationsBatch),
           py::arg("samples"), py::arg("sparse_inference") = false)
      .def("score_batch", converted(&PAX::scoreBatch), py::arg("samples"), py::arg("classes"),
           py::arg("top_k") = std::nullopt)
      .def("list_ner_tags", &PAX::listNerTags);
}

// In `cold_start`, required arguments follow `variable_length`, which has a default. pybind11
// accepts this: a keyword call may leave `variable_length` out, but a positional one must fill it
// to reach `learning_rate`. `val_data` has no default here, unlike in `train`, so a caller without
// validation data passes None.
void defineColdStartAndEmbeddings(PaxmodelClass& paxmodel) {
  paxmodel
      .def("cold_start", &coldStart, py::arg("data"), py::arg("strong_column_names"),
           py::arg("weak_column_names"),
           py::arg("variable_length") = std::optional(data::VariableLengthConfig()),
           py::arg("learning_rate"), py::arg("epochs"), py::arg("train_metrics"),
           py::arg("val_data"), py::arg("val_metrics"), py::arg("callbacks"), py::arg("options"),
           py::arg("comm") = py::none(), RedirectOutput())
      .def("output_correctness", converted(&PAX::outputCorrectness), py::arg("samples"),
           py::arg("labels"), py::arg("sparse_inference") = false,
           py::arg("num_hashes") = std::nullopt)
      .def("embedding_representation", converted(&PAX::embedding), py::arg("input_sample"),
           paxmodel_docs::kEmbedding)
      .def("get_entity_embedding", converted(&PAX::entityEmbedding), py::arg("label_id"),
           paxmodel_docs::kEntityEmbedding);
}

// These bind the front's methods directly, with no wrapper, because they take neither extra
// keywords nor a CtrlCCheck.
void defineTemporalAndGraph(PaxmodelClass& paxmodel) {
  paxmodel.def("index", &PAX::index, py::arg("input_sample"), paxmodel_docs::kIndex)
      .def("index_batch", &PAX::indexBatch, py::arg("input_samples"), paxmodel_docs::kIndexBatch)
      .def("reset_temporal_trackers", &PAX::resetTemporalTrackers,
           paxmodel_docs::kResetTemporalTrackers)
      .def("index_nodes", &PAX::indexNodes, py::arg("data_source"), paxmodel_docs::kIndexNodes)
      .def("clear_graph", &PAX::clearGraph, paxmodel_docs::kClearGraph);
}

}  // namespace

// The class object must exist before the groups run, as each adds its methods to it by reference.
// A second `def` under an existing name adds an overload instead of replacing the first, so names
// should stay distinct across the groups.
void definePaxmodel(py::module_& vorn) {
  // A local handle is enough: the module keeps the Python type alive after this function returns.
  PaxmodelClass paxmodel(vorn, "Paxmodel");
  // `pretrained_model` is an untyped object, so pybind11 lets any value through and `makePaxmodel`
  // does the conversion. `delimiter` is a C++ char, for which pybind11 refuses a string of several
  // characters.
  paxmodel.def(py::init(&makePaxmodel), py::arg("data_types"),
               py::arg("temporal_tracking_relationships") = UserTemporalRelationships{},
               py::arg("target") = std::nullopt, py::arg("delimiter") = ',',
               py::arg("model_config") = std::nullopt, py::arg("pretrained_model") = py::none(),
               paxmodel_docs::kConstructor, RedirectOutput());
  defineTraining(paxmodel);
  defineInference(paxmodel);
  defineColdStartAndEmbeddings(paxmodel);
  defineTemporalAndGraph(paxmodel);
  defineDocumentMethods(paxmodel);
  definePersistenceAndModelAccess(paxmodel);
}

}  // namespace kestrin::python
