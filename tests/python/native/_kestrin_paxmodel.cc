// Test-only module: a `Paxmodel` around a backend that records what each
// call hands it, prints on both standard streams, and answers `predict` with
// the result kind a sample names, so that tests see the binding's
// conversions from both sides.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "automl/pax/PAX.h"
#include "automl/pax/PAXBackend.h"

namespace py = pybind11;
using namespace kestrin;
using namespace kestrin::automl::pax;

namespace {

py::dict recordOptions(const TrainOptions& options, const CallOptions& call_options) {
  py::dict record;
  record["shuffle_seed"] = options.shuffle_config.seed;
  record["splade_config"] = call_options.splade_config.has_value();
  record["use_splade_in_validation"] = call_options.use_splade_in_validation;
  record["top_k"] = call_options.top_k;
  record["threshold"] = call_options.threshold;
  record["as_unicode"] = call_options.as_unicode;
  record["return_offsets"] = call_options.return_offsets;
  return record;
}

BackendResult namedResult(const std::string& kind) {
  if (kind == "none") return std::monostate{};
  if (kind == "history") return vorn::History{{"val_acc", {0.5F, 0.75F}}};
  if (kind == "class") return ClassIds{{7}, true};
  if (kind == "classes") return ClassIds{{7, 3}, false};
  if (kind == "dense_row") return Activations{1, 3, {0.1F, 0.2F, 0.7F}, std::nullopt, true};
  if (kind == "dense_rows") return Activations{2, 2, {1, 2, 3, 4}, std::nullopt, false};
  if (kind == "sparse_row") {
    return Activations{1, 2, {0.9F, 0.1F}, std::vector<uint32_t>{4, 1}, true};
  }
  if (kind == "ragged") return Activations{2, 2, {1, 2, 3}, std::nullopt, false};
  if (kind == "float") return Floats{{2.5F}, true};
  if (kind == "floats") return Floats{{2.5F, 1}, false};
  if (kind == "text") return Texts{{"abc"}, true};
  if (kind == "texts") return Texts{{"a", "b"}, false};
  if (kind == "tags") return TokenTags{{{{{"PER", 0.5F}}, {{"O", 1}}}}, true};
  if (kind == "spans") return EntitySpans{{{{0, 4, 0.5F, "PER"}}}, true};
  if (kind == "scored_texts") return ScoredTexts{{{"x", "y"}}, {{0.5F, 0.25F}}};
  if (kind == "scored_ids") return ScoredIds{{{{3, 0.5}, {1, 0.25}}}, true};
  if (kind == "scored_id_rows") return ScoredIds{{{{3, 0.5}}, {}}, false};
  if (kind == "id_lists") return IdLists{{{1, 2}, {3}}, false};
  if (kind == "counts") return Counts{{4, 0}};
  if (kind == "empty_single") return Texts{{}, true};
  throw std::invalid_argument("unknown result kind " + kind);
}

// Prints on both streams, flushing cout only, so that the redirection's
// buffer is seen to be written out when the call ends.
void print(const std::string& call) {
  std::cout << call << " writes to stdout" << std::endl;
  std::cerr << call << " writes to stderr";
}

class RecordingBackend final : public PAXBackend {
 public:
  explicit RecordingBackend(py::dict record) : _record(std::move(record)) {}

  BackendResult train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
                      const std::vector<std::string>&,
                      const std::vector<vorn::callbacks::CallbackPtr>&, TrainOptions options,
                      const vorn::DistributedCommPtr&, const CallOptions& call_options,
                      const vorn::InterruptCheck& interrupt_check) final {
    print("train");
    auto record = recordOptions(options, call_options);
    record["data"] = data != nullptr;
    record["val_data"] = val_data != nullptr;
    record["learning_rate"] = learning_rate;
    record["epochs"] = epochs;
    record["train_metrics"] = train_metrics;
    record["interrupt_check"] = static_cast<bool>(interrupt_check);
    _record["train"] = record;
    return vorn::History{{"train_loss", {1.0F}}};
  }

  BackendResult trainBatch(const MapInputBatch& batch, float learning_rate) final {
    print("train_batch");
    _record["train_batch"] = py::make_tuple(batch, learning_rate);
    return std::monostate{};
  }

  void setOutputSparsity(float sparsity, bool rebuild_hash_tables) final {
    print("set_output_sparsity");
    _record["set_output_sparsity"] = py::make_tuple(sparsity, rebuild_hash_tables);
  }

  BackendResult evaluate(const DataSourcePtr&, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const CallOptions& call_options,
                         const vorn::InterruptCheck&) final {
    print("evaluate");
    auto record = recordOptions(TrainOptions(), call_options);
    record["metrics"] = metrics;
    record["sparse_inference"] = sparse_inference;
    record["verbose"] = verbose;
    _record["evaluate"] = record;
    return vorn::History{{"val_categorical_accuracy", {0.5F}}};
  }

  BackendResult predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                        std::optional<uint32_t> top_k, const CallOptions& call_options) final {
    print("predict");
    _record["predict"] = py::make_tuple(sample, sparse_inference, return_predicted_class, top_k,
                                        recordOptions(TrainOptions(), call_options));
    return namedResult(sample.at("result"));
  }

  BackendResult predictBatch(const MapInputBatch& samples, bool, bool,
                             std::optional<uint32_t> top_k, const CallOptions&) final {
    _record["predict_batch"] = py::make_tuple(samples, top_k);
    return ClassIds{{0}, false};
  }

  ar::ArchivePtr toArchive(bool) const final { throw std::logic_error("not saved"); }

  vorn::ModelPtr model() const final { return nullptr; }

  BackendResult coldstart(const DataSourcePtr& data, const std::vector<std::string>& strong,
                          const std::vector<std::string>& weak,
                          const std::optional<data::VariableLengthConfig>& variable_length,
                          float learning_rate, uint32_t epochs, const std::vector<std::string>&,
                          const DataSourcePtr&, const std::vector<std::string>&,
                          const std::vector<vorn::callbacks::CallbackPtr>&, TrainOptions options,
                          const vorn::DistributedCommPtr&, const CallOptions& call_options,
                          const vorn::InterruptCheck&) final {
    print("cold_start");
    auto record = recordOptions(options, call_options);
    record["data"] = data != nullptr;
    record["columns"] = py::make_tuple(strong, weak);
    record["variable_length"] = variable_length ? py::cast(*variable_length) : py::none();
    record["learning_rate"] = learning_rate;
    record["epochs"] = epochs;
    _record["cold_start"] = record;
    return std::monostate{};
  }

 private:
  py::dict _record;
};

}  // namespace

PYBIND11_MODULE(_kestrin_paxmodel, module) {
  py::module_::import("_kestrin");
  // The model and the dict that its backend fills with each call's arguments.
  module.def("recording_paxmodel", []() {
    py::dict record;
    return py::make_tuple(std::make_shared<PAX>(std::make_unique<RecordingBackend>(record)),
                          record);
  });
}
