// The `Paxmodel` methods of extreme-classification models. Each converts its
// arguments and forwards them unchanged to the front object, which forwards
// them to the backend; other backends refuse with their not-supported error.

#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automl/pax/PAX.h"
#include "data/transformations/cold_start/VariableLengthConfig.h"
#include "python/automl/PaxConversions.h"
#include "python/automl/PaxmodelMembers.h"
#include "python/common/CtrlCCheck.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using automl::pax::DataSourcePtr;
using automl::pax::PAX;
using automl::pax::TrainOptions;
using automl::pax::python::resultToPython;
using Callbacks = std::vector<vorn::callbacks::CallbackPtr>;
using Strings = std::vector<std::string>;
using TextPairs = std::vector<std::pair<std::string, std::string>>;

// Exists because the front call ends with a CtrlCCheck, which Python callers do not supply;
// `introduce_document` takes none and is bound directly. Four bools stand in a row, so a changed
// order here, in the call or in the `py::arg` list would compile and silently swap their meanings.
void introduceDocuments(PAX& model, const DataSourcePtr& data_source,
                        const Strings& strong_column_names, const Strings& weak_column_names,
                        std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
                        bool load_balancing, bool fast_approximation, bool verbose,
                        bool sort_random_hashes) {
  model.introduceDocuments(
      data_source, strong_column_names, weak_column_names, num_buckets_to_sample, num_random_hashes,
      load_balancing, fast_approximation, verbose, sort_random_hashes, vorn::python::CtrlCCheck());
}

// Its eight Python arguments have no defaults, so the caller also builds the TrainOptions, in
// contrast to `coldStartWithBalancingSamples`, which builds its own.
py::object associateTrain(PAX& model, const DataSourcePtr& balancing_data,
                          const TextPairs& source_target_samples, uint32_t n_buckets,
                          uint32_t n_association_samples, float learning_rate, uint32_t epochs,
                          const Strings& metrics, const TrainOptions& options) {
  return resultToPython(model.associateTrain(balancing_data, source_target_samples, n_buckets,
                                             n_association_samples, learning_rate, epochs, metrics,
                                             options, vorn::python::CtrlCCheck()));
}

// Differs from `associateTrain` by the two column lists, which sit between the balancing data and
// the text pairs. Both lists are vectors of strings, so the compiler cannot tell strong from weak.
py::object associateColdStart(PAX& model, const DataSourcePtr& balancing_data,
                              const Strings& strong_column_names, const Strings& weak_column_names,
                              const TextPairs& source_target_samples, uint32_t n_buckets,
                              uint32_t n_association_samples, float learning_rate, uint32_t epochs,
                              const Strings& metrics, const TrainOptions& options) {
  return resultToPython(model.associateColdStart(
      balancing_data, strong_column_names, weak_column_names, source_target_samples, n_buckets,
      n_association_samples, learning_rate, epochs, metrics, options, vorn::python::CtrlCCheck()));
}

// Offers `batch_size` and `verbose` as plain keywords and packs them into a TrainOptions, whose
// other fields keep their defaults. The order differs on the two sides: `variable_length` comes
// last for Python but after `options` in the front call.
py::object coldStartWithBalancingSamples(
    PAX& model, const DataSourcePtr& data, const Strings& strong_column_names,
    const Strings& weak_column_names, float learning_rate, uint32_t epochs,
    const Strings& train_metrics, const Callbacks& callbacks, std::optional<uint32_t> batch_size,
    bool verbose, const std::optional<data::VariableLengthConfig>& variable_length) {
  // Constructed per call, so each run shuffles a 64000-row buffer with a
  // fresh seed of the process-wide generator.
  TrainOptions options;
  // None from Python stays an empty optional, so no size is made up here; `batch_size=512` sets
  // exactly that.
  options.batch_size = batch_size;
  // Overwrites the default of TrainOptions in every call; the value Python sees as default is the
  // true in `defineAssociation`.
  options.verbose = verbose;
  return resultToPython(model.coldStartWithBalancingSamples(
      data, strong_column_names, weak_column_names, learning_rate, epochs, train_metrics, callbacks,
      options, variable_length, vorn::python::CtrlCCheck()));
}

// The three introduce methods share the defaults None for `num_buckets_to_sample`, 0 for
// `num_random_hashes` and false for `load_balancing`; keep them alike. Their positions differ: the
// fourth argument is the bucket count in `introduce_documents` but the label in
// `introduce_document`, so keywords are the clearer way to call them.
void defineDocumentsAndLabels(PaxmodelClass& paxmodel) {
  paxmodel
      .def("set_decode_params", &PAX::setDecodeParams, py::arg("top_k_to_return"),
           py::arg("num_buckets_to_eval"))
      .def("insert_new_doc_ids", &PAX::insertNewDocIds, py::arg("data"))
      .def("introduce_documents", &introduceDocuments, py::arg("data_source"),
           py::arg("strong_column_names"), py::arg("weak_column_names"),
           py::arg("num_buckets_to_sample") = std::nullopt, py::arg("num_random_hashes") = 0,
           py::arg("load_balancing") = false, py::arg("fast_approximation") = false,
           py::arg("verbose") = true, py::arg("sort_random_hashes") = false)
      .def("introduce_document", &PAX::introduceDocument, py::arg("document"),
           py::arg("strong_column_names"), py::arg("weak_column_names"), py::arg("label"),
           py::arg("num_buckets_to_sample") = std::nullopt, py::arg("num_random_hashes") = 0,
           py::arg("load_balancing") = false, py::arg("sort_random_hashes") = false)
      .def("introduce_label", &PAX::introduceLabel, py::arg("input_batch"), py::arg("label"),
           py::arg("num_buckets_to_sample") = std::nullopt, py::arg("num_random_hashes") = 0,
           py::arg("load_balancing") = false, py::arg("sort_random_hashes") = false)
      .def("forget", &PAX::forget, py::arg("label"))
      .def("clear_index", &PAX::clearIndex);
}

// The two prediction bindings differ in `sample` against `samples` and otherwise declare the same
// defaults, with `force_non_empty` on unless the caller turns it off.
void defineHashes(PaxmodelClass& paxmodel) {
  paxmodel
      // The default stays a double in the signature; it reaches the backend
      // as the float 0.001 all the same.
      .def("train_with_hashes", converted(&PAX::trainWithHashes), py::arg("batch"),
           py::arg("learning_rate") = 0.001)
      .def("predict_hashes", converted(&PAX::predictHashes), py::arg("sample"),
           py::arg("sparse_inference") = false, py::arg("force_non_empty") = true,
           py::arg("num_hashes") = std::nullopt)
      .def("predict_hashes_batch", converted(&PAX::predictHashesBatch), py::arg("samples"),
           py::arg("sparse_inference") = false, py::arg("force_non_empty") = true,
           py::arg("num_hashes") = std::nullopt);
}

// The learning rates of `associate` and `upvote` are float literals. Widened to a Python float,
// 0.001F shows as 0.0010000000474974513 in the generated signature, where a double default would
// show as 0.001. The default for `variable_length` is converted to Python as this runs, so
// VariableLengthConfig must be registered before.
void defineAssociation(PaxmodelClass& paxmodel) {
  // `n_buckets` has no default, so each association call must choose it, while `upvote` takes no
  // such argument. The data source variants leave the sample counts and training settings to the
  // caller as well, without the 16, 0.001 and 3 used by `associate`.
  paxmodel
      .def("associate", &PAX::associate, py::arg("source_target_samples"), py::arg("n_buckets"),
           py::arg("n_association_samples") = 16, py::arg("n_balancing_samples") = 50,
           py::arg("learning_rate") = 0.001F, py::arg("epochs") = 3,
           py::arg("force_non_empty") = true, py::arg("batch_size") = 200)
      .def("upvote", &PAX::upvote, py::arg("source_target_samples"),
           py::arg("n_upvote_samples") = 16, py::arg("n_balancing_samples") = 50,
           py::arg("learning_rate") = 0.001F, py::arg("epochs") = 3, py::arg("batch_size") = 200)
      .def("associate_train_data_source", &associateTrain, py::arg("balancing_data"),
           py::arg("source_target_samples"), py::arg("n_buckets"), py::arg("n_association_samples"),
           py::arg("learning_rate"), py::arg("epochs"), py::arg("metrics"), py::arg("options"))
      .def("associate_cold_start_data_source", &associateColdStart, py::arg("balancing_data"),
           py::arg("strong_column_names"), py::arg("weak_column_names"),
           py::arg("source_target_samples"), py::arg("n_buckets"), py::arg("n_association_samples"),
           py::arg("learning_rate"), py::arg("epochs"), py::arg("metrics"), py::arg("options"))
      .def("cold_start_with_balancing_samples", &coldStartWithBalancingSamples, py::arg("data"),
           py::arg("strong_column_names"), py::arg("weak_column_names"), py::arg("learning_rate"),
           py::arg("epochs"), py::arg("train_metrics") = Strings{},
           py::arg("callbacks") = Callbacks{}, py::arg("batch_size") = std::nullopt,
           py::arg("verbose") = true,
           py::arg("variable_length") = std::optional(data::VariableLengthConfig()))
      .def("enable_rlhf", &PAX::enableRlhf, py::arg("num_balancing_docs") = 1000,
           py::arg("num_balancing_samples_per_doc") = 10);
}

// Sharing has consequences for callers: a change made through the object from `get_index` shows up
// in the model, and giving one index to two models ties them together, so that a document added
// through one is in the index of the other.
void defineIndex(PaxmodelClass& paxmodel) {
  paxmodel
      // Python's MachIndex shares the backend's index, and the backend
      // shares the one it is given.
      .def("get_index", &PAX::getIndex)
      .def("set_index", &PAX::setIndex, py::arg("index"))
      // Positional only.
      .def("set_mach_sampling_threshold", &PAX::setMachSamplingThreshold);
}

}  // namespace

// Called by `definePaxmodel` once the class object exists. Each group just adds methods under
// names of its own, so their order does not affect behaviour; a new group must be called here to
// appear in Python.
void defineDocumentMethods(PaxmodelClass& paxmodel) {
  defineDocumentsAndLabels(paxmodel);
  defineHashes(paxmodel);
  defineAssociation(paxmodel);
  defineIndex(paxmodel);
}

}  // namespace kestrin::python
