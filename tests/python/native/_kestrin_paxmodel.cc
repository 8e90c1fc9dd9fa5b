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

// Flattens both option structs into a new dict, to which the calling method then adds its own
// keys. Methods that receive only one of the structs pass a default-constructed one for the other,
// so those entries show defaults and not something the caller chose.
py::dict recordOptions(const TrainOptions& options, const CallOptions& call_options) {
  py::dict record;
  record["shuffle_seed"] = options.shuffle_config.seed;
  record["shuffle_buffer"] = options.shuffle_config.min_vecs_in_buffer;
  record["batch_size"] = options.batch_size;
  record["max_in_memory_batches"] = options.max_in_memory_batches;
  record["steps_per_validation"] = options.steps_per_validation;
  record["logging_interval"] = options.logging_interval;
  record["sparse_validation"] = options.sparse_validation;
  record["verbose"] = options.verbose;
  // Reads every keyword, as no backend does.
  record["splade_config"] = call_options.splade_config.read().has_value();
  // value_or(false) records a keyword that was not given as False, so it looks the same as an
  // explicit False; `return_offsets` below behaves alike. `top_k`, `threshold` and `as_unicode`
  // are stored just as they were read.
  record["use_splade_in_validation"] = call_options.use_splade_in_validation.read().value_or(false);
  record["top_k"] = call_options.top_k.read();
  record["threshold"] = call_options.threshold.read();
  record["as_unicode"] = call_options.as_unicode.read();
  record["return_offsets"] = call_options.return_offsets.read().value_or(false);
  return record;
}

// Maps a name to a fixed value of one BackendResult alternative. Where a trailing flag is present,
// it is true for kinds that stand for one item and false for lists: "class" is {7} with true,
// "classes" is {7, 3} with false. Unknown names throw, which Python sees as a ValueError.
BackendResult namedResult(const std::string& kind) {
  if (kind == "none") return std::monostate{};
  if (kind == "history") return vorn::History{{"val_acc", {0.5F, 0.75F}}};
  if (kind == "class") return ClassIds{{7}, true};
  if (kind == "classes") return ClassIds{{7, 3}, false};
  // The leading numbers are rows and values per row, so this is 1 row of 3 values; "dense_rows"
  // below is 2 rows of 2, its four values stored row by row. The nullopt means that no ids
  // accompany the values.
  if (kind == "dense_row") return Activations{1, 3, {0.1F, 0.2F, 0.7F}, std::nullopt, true};
  if (kind == "dense_rows") return Activations{2, 2, {1, 2, 3, 4}, std::nullopt, false};
  if (kind == "sparse_row") {
    // Ids and values pair up by position: id 4 has 0.9 and id 1 has 0.1. The ids are not in
    // ascending order, so a conversion that sorted them would show.
    return Activations{1, 2, {0.9F, 0.1F}, std::vector<uint32_t>{4, 1}, true};
  }
  // Two rows of 2 would need four values and only three are given, so the shape does not fit the
  // data.
  if (kind == "ragged") return Activations{2, 2, {1, 2, 3}, std::nullopt, false};
  if (kind == "float") return Floats{{2.5F}, true};
  if (kind == "floats") return Floats{{2.5F, 1}, false};
  if (kind == "text") return Texts{{"abc"}, true};
  if (kind == "texts") return Texts{{"a", "b"}, false};
  // One row of two tokens with a single scored tag each: "PER" at 0.5, then "O" at 1.
  if (kind == "tags") return TokenTags{{{{{"PER", 0.5F}}, {{"O", 1}}}}, true};
  if (kind == "spans") return EntitySpans{{{{0, 4, 0.5F, "PER"}}}, true};
  if (kind == "scored_texts") return ScoredTexts{{{"x", "y"}}, {{0.5F, 0.25F}}};
  if (kind == "scored_ids") return ScoredIds{{{{3, 0.5}, {1, 0.25}}}, true};
  // The second row is empty, which covers a sample without any scored id.
  if (kind == "scored_id_rows") return ScoredIds{{{{3, 0.5}}, {}}, false};
  if (kind == "id_lists") return IdLists{{{1, 2}, {3}}, false};
  if (kind == "counts") return Counts{{4, 0}};
  // The flag promises a single text but the list holds none, the edge case for a conversion that
  // unwraps the first item.
  if (kind == "empty_single") return Texts{{}, true};
  throw std::invalid_argument("unknown result kind " + kind);
}

// Prints on both streams, flushing cout only, so that the redirection's
// buffer is seen to be written out when the call ends.
void print(const std::string& call) {
  std::cout << call << " writes to stdout" << std::endl;
  std::cerr << call << " writes to stderr";
}

// Stands in for a real backend: its methods write their arguments into a shared Python dict, keyed
// by call, and return fixed results. A repeated call replaces the earlier entry under its key.
// Since the methods create and change Python objects, they must run with the interpreter lock
// held.
class RecordingBackend final : public PAXBackend {
 public:
  // Passing and moving a py::dict handles a reference, not the contents, so the backend writes
  // into the very dict the caller holds.
  explicit RecordingBackend(py::dict record) : _record(std::move(record)) {}

  // The unnamed parameters, which are the second list of strings, the callbacks and the
  // communicator, leave no trace in the record.
  BackendResult train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
                      const std::vector<std::string>&,
                      const std::vector<vorn::callbacks::CallbackPtr>&, TrainOptions options,
                      const vorn::DistributedCommPtr&, const CallOptions& call_options,
                      const vorn::InterruptCheck& interrupt_check) final {
    print("train");
    auto record = recordOptions(options, call_options);
    // Data sources are noted only as present or absent, so a test can check that an argument
    // arrived but not which object it was.
    record["data"] = data != nullptr;
    record["val_data"] = val_data != nullptr;
    record["learning_rate"] = learning_rate;
    record["epochs"] = epochs;
    record["train_metrics"] = train_metrics;
    record["interrupt_check"] = static_cast<bool>(interrupt_check);
    // Stored last, so the entry appears only once all its keys are filled in.
    _record["train"] = record;
    return vorn::History{{"train_loss", {1.0F}}};
  }

  // make_tuple converts the arguments to Python objects at once, so the entry does not depend on
  // `batch` after the call. The monostate result carries no value.
  BackendResult trainBatch(const MapInputBatch& batch, float learning_rate) final {
    print("train_batch");
    _record["train_batch"] = py::make_tuple(batch, learning_rate);
    return std::monostate{};
  }

  void setOutputSparsity(float sparsity, bool rebuild_hash_tables) final {
    print("set_output_sparsity");
    _record["set_output_sparsity"] = py::make_tuple(sparsity, rebuild_hash_tables);
  }

  // This call has no TrainOptions parameter, so the option entries come from a default one. The
  // data source and the interrupt check are not recorded.
  BackendResult evaluate(const DataSourcePtr&, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const CallOptions& call_options,
                         const vorn::InterruptCheck&) final {
    print("evaluate");
    auto record = recordOptions(TrainOptions(), call_options);
    record["metrics"] = metrics;
    record["sparse_inference"] = sparse_inference;
    // Replaces the `verbose` that recordOptions took from the default TrainOptions, so it has to
    // follow that call.
    record["verbose"] = verbose;
    _record["evaluate"] = record;
    return vorn::History{{"val_categorical_accuracy", {0.5F}}};
  }

  // The sample itself picks the answer: {"result": "class"} returns ClassIds{{7}, true}. It must
  // therefore have a "result" key, or at() throws.
  BackendResult predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                        std::optional<uint32_t> top_k, const CallOptions& call_options) final {
    print("predict");
    // Recorded before the result is looked up, so the arguments can be inspected even when the
    // kind is missing or unknown.
    _record["predict"] = py::make_tuple(sample, sparse_inference, return_predicted_class, top_k,
                                        recordOptions(TrainOptions(), call_options));
    return namedResult(sample.at("result"));
  }

  // Returns the single id 0 however many samples come in, so the size of the result says nothing
  // about the batch. The two unnamed flags and the call options are not recorded, and nothing is
  // printed.
  BackendResult predictBatch(const MapInputBatch& samples, bool, bool,
                             std::optional<uint32_t> top_k, const CallOptions&) final {
    _record["predict_batch"] = py::make_tuple(samples, top_k);
    return ClassIds{{0}, false};
  }

  // Any attempt to save throws. pybind11 translates std::logic_error to a RuntimeError in Python.
  ar::ArchivePtr toArchive(bool) const final { throw std::logic_error("not saved"); }

  // There is no engine model behind this backend, so whoever asks for it gets null.
  vorn::ModelPtr model() const final { return nullptr; }

  // Recorded under "cold_start", not under the method's own spelling. Both metric lists, the
  // callbacks, the communicator and the interrupt check are dropped.
  BackendResult coldstart(const DataSourcePtr& data, const std::vector<std::string>& strong,
                          const std::vector<std::string>& weak,
                          const std::optional<data::VariableLengthConfig>& variable_length,
                          float learning_rate, uint32_t epochs, const std::vector<std::string>&,
                          const DataSourcePtr& val_data, const std::vector<std::string>&,
                          const std::vector<vorn::callbacks::CallbackPtr>&, TrainOptions options,
                          const vorn::DistributedCommPtr&, const CallOptions& call_options,
                          const vorn::InterruptCheck&) final {
    print("cold_start");
    auto record = recordOptions(options, call_options);
    record["data"] = data != nullptr;
    record["val_data"] = val_data != nullptr;
    // Strong columns come first and weak ones second, as a pair of lists under one key.
    record["columns"] = py::make_tuple(strong, weak);
    // An absent config becomes None. A present one is copied into a Python object, as pybind11
    // does for a const reference, so the entry stays usable after the call; the cast needs a
    // Python class registered for the config type.
    record["variable_length"] = variable_length ? py::cast(*variable_length) : py::none();
    record["learning_rate"] = learning_rate;
    record["epochs"] = epochs;
    _record["cold_start"] = record;
    return std::monostate{};
  }

  // The entry is positional: top_k_to_return first, then num_buckets_to_eval.
  void setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval) final {
    _record["set_decode_params"] = py::make_tuple(top_k_to_return, num_buckets_to_eval);
  }

  void insertNewDocIds(const DataSourcePtr& data) final {
    _record["insert_new_doc_ids"] = data != nullptr;
  }

  // The tuple follows the parameter order, with the data source and the interrupt check reduced to
  // booleans. Readers address entries by position, so a new argument placed in the middle would
  // shift all those after it. An empty num_buckets_to_sample is recorded as None.
  void introduceDocuments(const DataSourcePtr& data, const std::vector<std::string>& strong,
                          const std::vector<std::string>& weak,
                          std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
                          bool load_balancing, bool fast_approximation, bool verbose,
                          bool sort_random_hashes,
                          const vorn::InterruptCheck& interrupt_check) final {
    _record["introduce_documents"] = py::make_tuple(
        data != nullptr, strong, weak, num_buckets_to_sample, num_random_hashes, load_balancing,
        fast_approximation, verbose, sort_random_hashes, static_cast<bool>(interrupt_check));
  }

  // Unlike introduceDocuments, this takes the document itself, so its contents are recorded and
  // not just its presence.
  void introduceDocument(const MapInput& document, const std::vector<std::string>& strong,
                         const std::vector<std::string>& weak, const Label& new_label,
                         std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
                         bool load_balancing, bool sort_random_hashes) final {
    _record["introduce_document"] =
        py::make_tuple(document, strong, weak, new_label, num_buckets_to_sample, num_random_hashes,
                       load_balancing, sort_random_hashes);
  }

  void introduceLabel(const MapInputBatch& samples, const Label& new_label,
                      std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
                      bool load_balancing, bool sort_random_hashes) final {
    _record["introduce_label"] =
        py::make_tuple(samples, new_label, num_buckets_to_sample, num_random_hashes, load_balancing,
                       sort_random_hashes);
  }

  void forget(const Label& label) final { _record["forget"] = label; }

  // Notes only that the call happened; the index kept in `_index` stays as it was.
  void clearIndex() final { _record["clear_index"] = true; }

  BackendResult trainWithHashes(const MapInputBatch& batch, float learning_rate) final {
    _record["train_with_hashes"] = py::make_tuple(batch, learning_rate);
    return std::monostate{};
  }

  // The answer is always the one list {3, 1} flagged as single, whatever num_hashes asks for. A
  // test of the requested count has to look at the recorded arguments.
  BackendResult predictHashes(const MapInput& sample, bool sparse_inference, bool force_non_empty,
                              std::optional<uint32_t> num_hashes) final {
    _record["predict_hashes"] =
        py::make_tuple(sample, sparse_inference, force_non_empty, num_hashes);
    return IdLists{{{3, 1}}, true};
  }

  // Gives two lists of different lengths, {3, 1} and {2}, regardless of how many samples came in,
  // so the conversion has to cope with uneven rows.
  BackendResult predictHashesBatch(const MapInputBatch& samples, bool sparse_inference,
                                   bool force_non_empty, std::optional<uint32_t> num_hashes) final {
    _record["predict_hashes_batch"] =
        py::make_tuple(samples, sparse_inference, force_non_empty, num_hashes);
    return IdLists{{{3, 1}, {2}}, false};
  }

  // Returns nothing, so the record is the only evidence of the call. Samples are pairs of strings
  // here, while upvote pairs a string with a numeric id.
  void associate(const std::vector<std::pair<std::string, std::string>>& samples,
                 uint32_t n_buckets, uint32_t n_association_samples, uint32_t n_balancing_samples,
                 float learning_rate, uint32_t epochs, bool force_non_empty,
                 uint64_t batch_size) final {
    _record["associate"] =
        py::make_tuple(samples, n_buckets, n_association_samples, n_balancing_samples,
                       learning_rate, epochs, force_non_empty, batch_size);
  }

  void upvote(const std::vector<std::pair<std::string, uint32_t>>& samples,
              uint32_t n_upvote_samples, uint32_t n_balancing_samples, float learning_rate,
              uint32_t epochs, uint64_t batch_size) final {
    _record["upvote"] = py::make_tuple(samples, n_upvote_samples, n_balancing_samples,
                                       learning_rate, epochs, batch_size);
  }

  // No CallOptions parameter exists here, so the keyword entries show the values of an empty one.
  // The method's own arguments sit together in one tuple under "arguments", beside the flattened
  // training options.
  BackendResult associateTrain(const DataSourcePtr& balancing_data,
                               const std::vector<std::pair<std::string, std::string>>& samples,
                               uint32_t n_buckets, uint32_t n_association_samples,
                               float learning_rate, uint32_t epochs,
                               const std::vector<std::string>& metrics, TrainOptions options,
                               const vorn::InterruptCheck& interrupt_check) final {
    auto record = recordOptions(options, CallOptions());
    record["arguments"] =
        py::make_tuple(balancing_data != nullptr, samples, n_buckets, n_association_samples,
                       learning_rate, epochs, metrics, static_cast<bool>(interrupt_check));
    _record["associate_train"] = record;
    return vorn::History{{"train_loss", {1.0F}}};
  }

  BackendResult associateColdStart(const DataSourcePtr& balancing_data,
                                   const std::vector<std::string>& strong,
                                   const std::vector<std::string>& weak,
                                   const std::vector<std::pair<std::string, std::string>>& samples,
                                   uint32_t n_buckets, uint32_t n_association_samples,
                                   float learning_rate, uint32_t epochs,
                                   const std::vector<std::string>& metrics, TrainOptions options,
                                   const vorn::InterruptCheck& interrupt_check) final {
    auto record = recordOptions(options, CallOptions());
    record["arguments"] = py::make_tuple(balancing_data != nullptr, strong, weak, samples,
                                         n_buckets, n_association_samples, learning_rate, epochs,
                                         metrics, static_cast<bool>(interrupt_check));
    _record["associate_cold_start"] = record;
    // The loss of 2 differs from the 1 of associateTrain and the 3 of
    // coldStartWithBalancingSamples, so the returned history shows which of the three calls was
    // reached.
    return vorn::History{{"train_loss", {2.0F}}};
  }

  // Callbacks are recorded by their number only. The variable-length config has a key of its own
  // outside the "arguments" tuple and is None when absent.
  BackendResult coldStartWithBalancingSamples(
      const DataSourcePtr& data, const std::vector<std::string>& strong,
      const std::vector<std::string>& weak, float learning_rate, uint32_t epochs,
      const std::vector<std::string>& metrics,
      const std::vector<vorn::callbacks::CallbackPtr>& callbacks, TrainOptions options,
      const std::optional<data::VariableLengthConfig>& variable_length,
      const vorn::InterruptCheck& interrupt_check) final {
    auto record = recordOptions(options, CallOptions());
    record["arguments"] =
        py::make_tuple(data != nullptr, strong, weak, learning_rate, epochs, metrics,
                       callbacks.size(), static_cast<bool>(interrupt_check));
    record["variable_length"] = variable_length ? py::cast(*variable_length) : py::none();
    _record["cold_start_with_balancing_samples"] = record;
    return vorn::History{{"train_loss", {3.0F}}};
  }

  void enableRlhf(uint32_t num_balancing_docs, uint32_t num_balancing_samples_per_doc) final {
    _record["enable_rlhf"] = py::make_tuple(num_balancing_docs, num_balancing_samples_per_doc);
  }

  // Returns the pointer last given to setIndex, or null if there was none. The index is real state
  // of the backend and never enters the record.
  dataset::mach::MachIndexPtr getIndex() const final { return _index; }

  void setIndex(const dataset::mach::MachIndexPtr& index) final {
    // Checked before the assignment, so a rejected null leaves the previous index in place. Python
    // sees a ValueError.
    if (!index) {
      throw std::invalid_argument("Cannot set an empty MachIndex.");
    }
    _index = index;
  }

  void setMachSamplingThreshold(float threshold) final {
    _record["set_mach_sampling_threshold"] = threshold;
  }

 private:
  // Refers to the same Python dict that `recording_paxmodel` returns next to the model.
  py::dict _record;
  // Null until the first successful setIndex.
  dataset::mach::MachIndexPtr _index;
};

}  // namespace

PYBIND11_MODULE(_kestrin_paxmodel, module) {
  // This module registers no classes itself, so the class that Python needs for the returned PAX
  // must be registered by an import before `recording_paxmodel` is called.
  py::module_::import("_kestrin");
  // The model and the dict that its backend fills with each call's arguments.
  module.def("recording_paxmodel", []() {
    // Copying `record` into the backend adds a reference to one dict, so entries written by later
    // calls on the model show up in the dict returned here. The model owns the backend, and the
    // dict stays valid even after the model is gone.
    py::dict record;
    return py::make_tuple(std::make_shared<PAX>(std::make_unique<RecordingBackend>(record)),
                          record);
  });
}
