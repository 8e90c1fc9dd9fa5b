/*
 * Builds an auto-model around one backend picked from the target column's type, then hands the
 * work to that backend. Without a pretrained model the column types and options decide the
 * backend; with one, the target type alone decides which kind of base is acceptable. Afterwards
 * the methods forward their arguments, those that train after checking the learning rate. Some
 * calls run inside `timed`, which is also given a telemetry tracker for the duration. Both
 * constructors here either leave the backend non-null or throw, which is what lets the methods
 * dereference it unchecked.
 */
#include "automl/pax/PAX.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "automl/pax/CallLatency.h"
#include "automl/pax/IntegerTarget.h"
#include "automl/pax/ModelConstruction.h"
#include "automl/pax/classification/PAXClassifier.h"
#include "automl/pax/graph/PAXGraphClassifier.h"
#include "automl/pax/mach/PAXMach.h"
#include "automl/pax/mach/PAXMachClassifier.h"
#include "automl/pax/ner/PAXNer.h"
#include "automl/pax/recurrent/PAXRecurrentClassifier.h"
#include "automl/pax/reformulation/PAXQueryReformulation.h"
#include "automl/pax/regression/PAXRegression.h"
#include "automl/types/DataTypes.h"
#include "automl/types/TabularOptions.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "utils/parsing/Validation.h"
#include "utils/telemetry/Telemetry.h"

namespace kestrin::automl::pax {

namespace {

const std::string kMissingNClasses =
    "For classification tasks the target categorical type must have the n_classes attribute "
    "specified. For example 'target': vorn.types.categorical(n_classes=10).";

// An option the caller leaves out takes the default written beside it, so an empty map gives no
// contextual columns, granularity "d", lookahead 0 and a hash range of 100000. The delimiter comes
// in separately because it is a constructor argument and not an entry in the map.
TabularOptions readTabularOptions(const ArgumentMap& options, char delimiter) {
  TabularOptions tabular;
  tabular.contextual_columns = options.get<bool>("contextual_columns", "boolean", false);
  tabular.time_granularity = options.get<std::string>("time_granularity", "str", "d");
  tabular.lookahead = options.get<uint32_t>("lookahead", "integer", 0);
  tabular.feature_hash_range = options.get<uint32_t>("input_dim", "integer", 100000);
  // Two option names set the same field, and this one wins because it is read last:
  // input_dim=50000 together with fhr=20000 gives 20000. The `contains` test is needed because
  // this `get` carries no default for an absent "fhr".
  if (options.contains("fhr")) {
    tabular.feature_hash_range = options.get<uint32_t>("fhr", "integer");
  }
  tabular.delimiter = delimiter;
  return tabular;
}

// One neighbours column with one node-id column makes a graph problem, none
// of either a plain one.
bool isGraphProblem(const ColumnDataTypes& data_types) {
  uint32_t neighbors = 0;
  uint32_t node_ids = 0;
  for (const auto& [name, type] : data_types) {
    // A type of another kind gives null, so each comparison adds 0 or 1. Only the types are
    // counted; the column names play no part.
    neighbors += asNeighbors(type) != nullptr;
    node_ids += asNodeID(type) != nullptr;
  }
  // Equal counts alone are not enough: 2 and 2 pass the first test and are stopped by the second.
  // So 1 and 1 return true, 0 and 0 return false, while 1 and 0 or 2 and 2 go on to the throw,
  // whose message reports both counts.
  if (neighbors == node_ids && neighbors <= 1) {
    return neighbors == 1;
  }
  throw std::invalid_argument(
      "Expected either 1 of both neighbor and node id data types (for a graph learning problem) "
      "or 0 of both (for a non-graph learning problem). Instead, found " +
      std::to_string(neighbors) + " neighbor data types and " + std::to_string(node_ids) +
      " node id data types.\nRefer to docs/automodel.md, section \"Tasks by target type\", on "
      "graph node classification.");
}

// Builds the exception and leaves the throwing to the caller, so chooseBackend visibly ends in a
// `throw` instead of running off its end without a return value.
std::invalid_argument unsupportedTarget(const DataType& target_type, bool graph) {
  std::string message = "Target data type " + target_type.typeName() + " is not valid";
  // The sentence has no full stop yet; the text appended next begins with one, so the message
  // reads correctly with or without the graph phrase.
  if (graph) {
    message += " for a Paxmodel model with graph classification";
  }
  message +=
      ".\nThe following target types are supported to initialize a Paxmodel: \n\n"
      "* Graph Classification -> vorn.types.categorical(type='int', n_classes=<num_classes>)\n"
      "* Text or Tabular Classification -> vorn.types.categorical(type='int' or 'str', "
      "n_classes=<num_classes>)\n"
      "* Extreme Classification -> vorn.types.categorical(type='int', n_classes=<num_classes>)\n"
      "* Regression -> vorn.types.numerical(range=(<expected_lower_limit>, "
      "<expected_upper_limit>))\n"
      "* RecurrentClassifier -> vorn.types.sequence(n_classes=<num_classes>, "
      "max_length=<maximum_labels_in_sequence>)\n"
      "* Named Entity Recognition -> vorn.types.token_tags(tags=<list_of_tag_strings>, "
      "default_tag=<ordinary_entity_tag>)\n"
      "* Query Reformulation -> vorn.types.text()\n\n\n"
      "Refer to docs/automodel.md, section \"Tasks by target type\", on which target type serves "
      "which task.\n";
  return std::invalid_argument(message);
}

// Turns a count that may be absent into a definite one, or throws with the text that shows how to
// declare it. The result stays a size_t, and both callers pass it through util::checkedNarrow
// because their backends take 32 bits.
size_t requireNClasses(const CategoricalDataType& target) {
  if (!target.nClasses()) {
    throw std::invalid_argument(kMissingNClasses);
  }
  return *target.nClasses();
}

// A deferred Python object is converted here, failing in the binding
// layer's words for the wrong class; a native caller of the wrong kind gets
// a refusal of its own.
template <class Expected>
Expected pretrainedOf(const PretrainedModel& pretrained, const std::string& kind) {
  // Starts null and stays null when the variant holds the other kind, when the given pointer is
  // itself null, or when a conversion is unset or yields null. All these cases then meet in the
  // single refusal below, so a returned model is never null.
  Expected model;
  if (const auto* deferred = std::get_if<DeferredPretrainedModel>(&pretrained)) {
    // The lambda is called on the spot to pick the conversion that matches Expected. `if
    // constexpr` is required: the two members are std::function types with different results, and
    // the wrong one could not bind to the declared return type. That type is spelled out as a
    // reference to avoid copying the function; it points into `pretrained`, which outlives this
    // call.
    const auto& convert = [&]() -> const std::function<Expected()>& {
      if constexpr (std::is_same_v<Expected, std::shared_ptr<PAX>>) {
        return deferred->as_paxmodel;
      } else {
        return deferred->as_pretrained_base;
      }
    }();
    // Calling an empty std::function would throw std::bad_function_call. Testing it first lets
    // that case end in the invalid_argument below, which names the expected kind.
    if (convert) {
      model = convert();
    }
  } else if (const auto* given = std::get_if<Expected>(&pretrained)) {
    model = *given;
  }
  if (model == nullptr) {
    throw std::invalid_argument("Expected the pretrained model to be " + kind + ".");
  }
  return model;
}

// The target type is matched before the pretrained model is unwrapped, so a deferred conversion
// does not run for a target that is neither categorical nor token tags; such a target goes
// straight to the final throw. The temporal relationships and the model configuration have no
// parameter here, so they play no part in this path.
PAXBackendPtr pretrainedBackend(const ColumnDataTypes& data_types, const std::string& target,
                                const DataTypePtr& target_type, char delimiter,
                                const PretrainedModel& pretrained, const ArgumentMap& options) {
  if (auto categorical = asCategorical(target_type)) {
    // The class count is settled before the base is unwrapped, so a target without n_classes is
    // refused without running a deferred conversion.
    const uint32_t n_classes = util::checkedNarrow(requireNClasses(*categorical), "n_classes");
    return std::make_unique<PAXClassifier>(
        data_types, n_classes, isIntegerTarget(*categorical),
        pretrainedOf<std::shared_ptr<PretrainedBase>>(pretrained, "a PretrainedBase"), delimiter,
        options);
  }
  if (auto tags = asTokenTags(target_type)) {
    const auto base = pretrainedOf<std::shared_ptr<PAX>>(pretrained, "a Paxmodel");
    // `ner` is a plain pointer into the object that `base` keeps alive, so `base` must stay in
    // scope until PAXNer has been constructed. Folding the two lines into one would let a freshly
    // converted model be destroyed too early. The cast gives null for a Paxmodel with another kind
    // of backend, which is refused next.
    const auto* ner = dynamic_cast<const PAXNer*>(&base->backend());
    if (ner == nullptr) {
      throw std::invalid_argument(
          "Only PAX NER models can be used as the base pretrained model for NER tasks.");
    }
    return std::make_unique<PAXNer>(data_types, tags, target, ner, options);
  }
  throw std::invalid_argument(
      "Pretrained models are only supported for classification or NER tasks.");
}

PAXBackendPtr categoricalBackend(const ColumnDataTypes& data_types,
                                 const UserTemporalRelationships& temporal_tracking_relationships,
                                 const std::string& target,
                                 const std::shared_ptr<CategoricalDataType>& target_type,
                                 const TabularOptions& tabular,
                                 const std::optional<std::string>& model_config,
                                 const ArgumentMap& options) {
  // "quorra" is read only when "extreme_classification" does not already say so.
  const bool extreme = options.get<bool>("extreme_classification", "boolean", false) ||
                       options.get<bool>("quorra", "boolean", false);
  // The `&&` means "v1" is read only in extreme mode. So v1=true by itself still gives the plain
  // PAXClassifier, quorra=true gives PAXMach, and quorra=true with v1=true gives
  // PAXMachClassifier.
  if (extreme && options.get<bool>("v1", "boolean", false)) {
    // This backend takes the class count as an argument of its own, so the count must be present
    // at this point. The other two branches pass the target type on as it is, without asking for
    // n_classes here.
    const auto n_classes = util::checkedNarrow(requireNClasses(*target_type), "n_classes");
    return std::make_unique<PAXMachClassifier>(
        data_types, temporal_tracking_relationships, target, target_type, n_classes,
        isIntegerTarget(*target_type), tabular, model_config, options);
  }
  if (extreme) {
    return std::make_unique<PAXMach>(data_types, temporal_tracking_relationships, target,
                                     target_type, tabular, model_config, options);
  }
  return std::make_unique<PAXClassifier>(data_types, temporal_tracking_relationships, target,
                                         *target_type, tabular, model_config, options);
}

// The target type is tested kind by kind and the first match returns, so a new kind must be placed
// before the final throw. Options that several backends share are read once, up front.
PAXBackendPtr chooseBackend(const ColumnDataTypes& data_types,
                            const UserTemporalRelationships& temporal_tracking_relationships,
                            const std::string& target, const DataTypePtr& target_type,
                            char delimiter, const std::optional<std::string>& model_config,
                            const ArgumentMap& options) {
  const TabularOptions tabular = readTabularOptions(options, delimiter);
  // Counted before the target type is looked at, so an unmatched neighbours or node-id column is
  // refused for every target kind on this path.
  const bool graph = isGraphProblem(data_types);
  if (auto categorical = asCategorical(target_type)) {
    // Tested ahead of categoricalBackend, so on a graph table the extreme-classification options
    // are not read. This backend receives the tabular options but not the temporal relationships,
    // the model configuration or the option map.
    if (graph) {
      return std::make_unique<PAXGraphClassifier>(data_types, *categorical, target, tabular);
    }
    return categoricalBackend(data_types, temporal_tracking_relationships, target, categorical,
                              tabular, model_config, options);
  }
  // The graph flag belongs in the condition and not in the body: a numerical target on a graph
  // table then falls through to the final throw, whose message mentions graph classification. The
  // sequence test below works the same way.
  if (auto numerical = asNumerical(target_type); numerical && !graph) {
    // Stays empty when the column type sets no granularity, so the backend can tell "not given"
    // from a given number of bins.
    std::optional<uint32_t> num_bins;
    if (numerical->explicitGranularity()) {
      num_bins = util::checkedNarrow(*numerical->explicitGranularity(), "explicit_granularity");
    }
    return std::make_unique<PAXRegression>(data_types, temporal_tracking_relationships, target,
                                           *numerical, num_bins, tabular, model_config, options);
  }
  if (auto sequence = asSequence(target_type); sequence && !graph) {
    return std::make_unique<PAXRecurrentClassifier>(data_types, temporal_tracking_relationships,
                                                    target, sequence, tabular, model_config,
                                                    options);
  }
  if (auto tags = asTokenTags(target_type)) {
    // The null pointer fills the place where pretrainedBackend passes the NER backend to build on;
    // here there is none.
    return std::make_unique<PAXNer>(data_types, tags, target, nullptr, options);
  }
  if (asText(target_type)) {
    return std::make_unique<PAXQueryReformulation>(data_types, target, delimiter, model_config,
                                                   options);
  }
  throw unsupportedTarget(*target_type, graph);
}

}  // namespace

PAX::PAX(const ColumnDataTypes& data_types,
         const UserTemporalRelationships& temporal_tracking_relationships,
         const std::string& target, char delimiter, const std::optional<std::string>& model_config,
         const PretrainedModel& pretrained_model, const ArgumentMap& options) {
  // The target has to be one of the typed columns, since its type drives everything that follows.
  // The lookup also supplies the type passed on below, so the name is searched for once.
  auto found = data_types.find(target);
  if (found == data_types.end()) {
    throw std::invalid_argument("Target column '" + target + "' not found in data types.");
  }
  // Has to come before the backend is chosen: chooseBackend dereferences the type to name it in
  // its final error. Only the target's own entry is tested here.
  if (found->second == nullptr) {
    throw std::invalid_argument("The data type of target column '" + target + "' is null.");
  }
  // Only std::monostate counts as "no pretrained model". A variant holding a null shared_ptr still
  // takes the second path and is refused there, so a null base is not quietly treated as a request
  // for a model without one.
  _backend = std::holds_alternative<std::monostate>(pretrained_model)
                 ? chooseBackend(data_types, temporal_tracking_relationships, target, found->second,
                                 delimiter, model_config, options)
                 : pretrainedBackend(data_types, target, found->second, delimiter, pretrained_model,
                                     options);
}

PAX::PAX(PAXBackendPtr backend) : _backend(std::move(backend)) {
  // Tests the member because the parameter is already empty after the move; testing `backend` here
  // would refuse every call.
  if (!_backend) {
    throw std::invalid_argument("A Paxmodel needs a backend.");
  }
}

BackendResult PAX::train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                         const std::vector<std::string>& train_metrics,
                         const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
                         const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                         TrainOptions options, const vorn::DistributedCommPtr& comm,
                         const CallOptions& call_options,
                         const vorn::InterruptCheck& interrupt_check) {
  // Stays outside `timed`, so a refused rate throws before any timing starts and no training
  // latency is recorded for it.
  util::validateLearningRate(learning_rate, epochs);
  return timed(
      LatencyResolution::WholeMilliseconds,
      [&] {
        // `options` is captured by reference and moved from inside the lambda, so the lambda is
        // good for one run only. A second run would hand the backend moved-from options.
        return _backend->train(data, learning_rate, epochs, train_metrics, val_data, val_metrics,
                               callbacks, std::move(options), comm, call_options, interrupt_check);
      },
      telemetry::trackTraining);
}

BackendResult PAX::trainBatch(const MapInputBatch& batch, float learning_rate) {
  // There is no epoch count here, so the zero-epoch exemption of `train` does not apply and the
  // rate must be finite on every call. trainWithHashes follows the same rule.
  util::validateFinite(learning_rate, "learning_rate");
  // The one timed call here that asks for full resolution: a single batch may take, say, 0.4 ms,
  // which whole milliseconds cannot express. It feeds the same tracker as `train`.
  return timed(
      LatencyResolution::Full, [&] { return _backend->trainBatch(batch, learning_rate); },
      telemetry::trackTraining);
}

void PAX::setOutputSparsity(float sparsity, bool rebuild_hash_tables) {
  _backend->setOutputSparsity(sparsity, rebuild_hash_tables);
}

BackendResult PAX::evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                            bool sparse_inference, bool verbose, const CallOptions& call_options,
                            const vorn::InterruptCheck& interrupt_check) {
  return timed(
      LatencyResolution::WholeMilliseconds,
      [&] {
        return _backend->evaluate(data, metrics, sparse_inference, verbose, call_options,
                                  interrupt_check);
      },
      telemetry::trackEvaluation);
}

BackendResult PAX::predict(const MapInput& sample, bool sparse_inference,
                           bool return_predicted_class, std::optional<uint32_t> top_k,
                           const CallOptions& call_options) {
  return timed(
      LatencyResolution::WholeMilliseconds,
      [&] {
        return _backend->predict(sample, sparse_inference, return_predicted_class, top_k,
                                 call_options);
      },
      telemetry::trackPrediction);
}

namespace {

// Every row of a batch counts as one prediction of the whole batch's length.
auto batchTracker(const MapInputBatch& samples) {
  // The row count is copied into the closure, so the tracker keeps no reference to the batch. The
  // duration is handed over undivided: 32 rows that take 0.5 s are reported as (32, 0.5), not as
  // 32 shares of about 0.016 s.
  return [rows = static_cast<uint32_t>(samples.size())](double seconds) {
    telemetry::trackBatchPredictions(rows, seconds);
  };
}

}  // namespace

BackendResult PAX::predictBatch(const MapInputBatch& samples, bool sparse_inference,
                                bool return_predicted_class, std::optional<uint32_t> top_k,
                                const CallOptions& call_options) {
  return timed(
      LatencyResolution::WholeMilliseconds,
      [&] {
        return _backend->predictBatch(samples, sparse_inference, return_predicted_class, top_k,
                                      call_options);
      },
      batchTracker(samples));
}

BackendResult PAX::predictActivationsBatch(const MapInputBatch& samples, bool sparse_inference) {
  // Not wrapped in `timed`, so these rows do not enter the batch prediction telemetry that
  // predictBatch and scoreBatch report.
  return _backend->predictActivationsBatch(samples, sparse_inference);
}

BackendResult PAX::scoreBatch(const MapInputBatch& samples,
                              const std::vector<std::vector<Label>>& classes,
                              std::optional<uint32_t> top_k) {
  // Uses the same tracker as predictBatch, so scored rows and predicted rows are counted together.
  return timed(
      LatencyResolution::WholeMilliseconds,
      [&] { return _backend->scoreBatch(samples, classes, top_k); }, batchTracker(samples));
}

std::vector<std::string> PAX::listNerTags() const { return _backend->listNerTags(); }

BackendResult PAX::coldstart(
    const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length, float learning_rate,
    uint32_t epochs, const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    const std::vector<vorn::callbacks::CallbackPtr>& callbacks, TrainOptions options,
    const vorn::DistributedCommPtr& comm, const CallOptions& call_options,
    const vorn::InterruptCheck& interrupt_check) {
  // The same check as in `train`, but the backend call below is not wrapped in `timed`, so no
  // training latency is reported from here.
  util::validateLearningRate(learning_rate, epochs);
  return _backend->coldstart(data, strong_column_names, weak_column_names, variable_length,
                             learning_rate, epochs, train_metrics, val_data, val_metrics, callbacks,
                             std::move(options), comm, call_options, interrupt_check);
}

BackendResult PAX::outputCorrectness(const MapInputBatch& samples,
                                     const std::vector<uint32_t>& labels, bool sparse_inference,
                                     std::optional<uint32_t> num_hashes) {
  return _backend->outputCorrectness(samples, labels, sparse_inference, num_hashes);
}

BackendResult PAX::embedding(const MapInputBatch& samples) { return _backend->embedding(samples); }

BackendResult PAX::entityEmbedding(const Label& label) { return _backend->entityEmbedding(label); }

void PAX::index(const MapInput& sample) {
  // The featurizer is asked for on each call and not kept in this class, so replacing the backend
  // cannot leave a stale one in use.
  if (FeaturizerPtr featurizer = _backend->featurizer()) {
    featurizer->index(sample);
  }
}

void PAX::indexBatch(const MapInputBatch& samples) {
  if (FeaturizerPtr featurizer = _backend->featurizer()) {
    featurizer->indexBatch(samples);
  }
}

void PAX::resetTemporalTrackers() {
  if (FeaturizerPtr featurizer = _backend->featurizer()) {
    featurizer->resetTemporalTrackers();
  }
}

// Goes to the backend itself and not to its featurizer, so unlike `index` it is not skipped for a
// backend that has none.
void PAX::indexNodes(const DataSourcePtr& data) { _backend->indexNodes(data); }

void PAX::clearGraph() { _backend->clearGraph(); }

void PAX::setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval) {
  _backend->setDecodeParams(top_k_to_return, num_buckets_to_eval);
}

void PAX::insertNewDocIds(const DataSourcePtr& data) { _backend->insertNewDocIds(data); }

void PAX::introduceDocuments(const DataSourcePtr& data,
                             const std::vector<std::string>& strong_column_names,
                             const std::vector<std::string>& weak_column_names,
                             std::optional<uint32_t> num_buckets_to_sample,
                             uint32_t num_random_hashes, bool load_balancing,
                             bool fast_approximation, bool verbose, bool sort_random_hashes,
                             const vorn::InterruptCheck& interrupt_check) {
  // Three of the four flags sit side by side as plain bools, so swapping two of them still
  // compiles. Keep this order in step with the backend's declaration.
  _backend->introduceDocuments(data, strong_column_names, weak_column_names, num_buckets_to_sample,
                               num_random_hashes, load_balancing, fast_approximation, verbose,
                               sort_random_hashes, interrupt_check);
}

void PAX::introduceDocument(const MapInput& document,
                            const std::vector<std::string>& strong_column_names,
                            const std::vector<std::string>& weak_column_names,
                            const Label& new_label, std::optional<uint32_t> num_buckets_to_sample,
                            uint32_t num_random_hashes, bool load_balancing,
                            bool sort_random_hashes) {
  // Here the label is passed explicitly, while the bulk form has no label argument and relies on
  // its data source. The bulk form's fast_approximation and verbose flags do not exist here.
  _backend->introduceDocument(document, strong_column_names, weak_column_names, new_label,
                              num_buckets_to_sample, num_random_hashes, load_balancing,
                              sort_random_hashes);
}

void PAX::introduceLabel(const MapInputBatch& samples, const Label& new_label,
                         std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
                         bool load_balancing, bool sort_random_hashes) {
  _backend->introduceLabel(samples, new_label, num_buckets_to_sample, num_random_hashes,
                           load_balancing, sort_random_hashes);
}

void PAX::forget(const Label& label) { _backend->forget(label); }

void PAX::clearIndex() { _backend->clearIndex(); }

BackendResult PAX::trainWithHashes(const MapInputBatch& batch, float learning_rate) {
  util::validateFinite(learning_rate, "learning_rate");
  return _backend->trainWithHashes(batch, learning_rate);
}

BackendResult PAX::predictHashes(const MapInput& sample, bool sparse_inference,
                                 bool force_non_empty, std::optional<uint32_t> num_hashes) {
  return _backend->predictHashes(sample, sparse_inference, force_non_empty, num_hashes);
}

BackendResult PAX::predictHashesBatch(const MapInputBatch& samples, bool sparse_inference,
                                      bool force_non_empty, std::optional<uint32_t> num_hashes) {
  return _backend->predictHashesBatch(samples, sparse_inference, force_non_empty, num_hashes);
}

void PAX::associate(const std::vector<std::pair<std::string, std::string>>& source_target_samples,
                    uint32_t n_buckets, uint32_t n_association_samples,
                    uint32_t n_balancing_samples, float learning_rate, uint32_t epochs,
                    bool force_non_empty, uint64_t batch_size) {
  util::validateLearningRate(learning_rate, epochs);
  // The three counts are neighbouring uint32_t values, so a swapped pair would compile without
  // complaint and only change the training.
  _backend->associate(source_target_samples, n_buckets, n_association_samples, n_balancing_samples,
                      learning_rate, epochs, force_non_empty, batch_size);
}

void PAX::upvote(const std::vector<std::pair<std::string, uint32_t>>& source_target_samples,
                 uint32_t n_upvote_samples, uint32_t n_balancing_samples, float learning_rate,
                 uint32_t epochs, uint64_t batch_size) {
  util::validateLearningRate(learning_rate, epochs);
  // Each source text is paired with a number, where `associate` pairs two texts. The sample counts
  // come in the order upvote, then balancing.
  _backend->upvote(source_target_samples, n_upvote_samples, n_balancing_samples, learning_rate,
                   epochs, batch_size);
}

BackendResult PAX::associateTrain(
    const DataSourcePtr& balancing_data,
    const std::vector<std::pair<std::string, std::string>>& source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& metrics, TrainOptions options,
    const vorn::InterruptCheck& interrupt_check) {
  util::validateLearningRate(learning_rate, epochs);
  // `options` arrives by value and is not used again here, so it can be moved on instead of
  // copied.
  return _backend->associateTrain(balancing_data, source_target_samples, n_buckets,
                                  n_association_samples, learning_rate, epochs, metrics,
                                  std::move(options), interrupt_check);
}

BackendResult PAX::associateColdStart(
    const DataSourcePtr& balancing_data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::vector<std::pair<std::string, std::string>>& source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& metrics, TrainOptions options,
    const vorn::InterruptCheck& interrupt_check) {
  util::validateLearningRate(learning_rate, epochs);
  // The argument list is that of associateTrain with the strong and weak column names added after
  // the balancing data.
  return _backend->associateColdStart(
      balancing_data, strong_column_names, weak_column_names, source_target_samples, n_buckets,
      n_association_samples, learning_rate, epochs, metrics, std::move(options), interrupt_check);
}

BackendResult PAX::coldStartWithBalancingSamples(
    const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& metrics,
    const std::vector<vorn::callbacks::CallbackPtr>& callbacks, TrainOptions options,
    const std::optional<data::VariableLengthConfig>& variable_length,
    const vorn::InterruptCheck& interrupt_check) {
  util::validateLearningRate(learning_rate, epochs);
  // variable_length comes after the options here, whereas `coldstart` takes it before the learning
  // rate, so the two argument lists cannot be copied from one another.
  return _backend->coldStartWithBalancingSamples(
      data, strong_column_names, weak_column_names, learning_rate, epochs, metrics, callbacks,
      std::move(options), variable_length, interrupt_check);
}

void PAX::enableRlhf(uint32_t num_balancing_docs, uint32_t num_balancing_samples_per_doc) {
  // Both counts are uint32_t: the number of documents first, then the samples for each of them.
  _backend->enableRlhf(num_balancing_docs, num_balancing_samples_per_doc);
}

dataset::mach::MachIndexPtr PAX::getIndex() const { return _backend->getIndex(); }

void PAX::setIndex(const dataset::mach::MachIndexPtr& index) { _backend->setIndex(index); }

void PAX::setMachSamplingThreshold(float threshold) {
  _backend->setMachSamplingThreshold(threshold);
}

std::vector<std::pair<std::string, float>> PAX::explain(const MapInput& sample,
                                                        const std::optional<Label>& target_class) {
  // `timed` hands back what the lambda returns, so it also serves this call, whose result is a
  // vector of pairs and not a BackendResult.
  return timed(
      LatencyResolution::WholeMilliseconds, [&] { return _backend->explain(sample, target_class); },
      telemetry::trackExplanation);
}

std::string PAX::className(uint32_t class_id) const { return _backend->className(class_id); }

vorn::ModelPtr PAX::model() const { return _backend->model(); }

void PAX::setModel(const vorn::ModelPtr& model) { _backend->setModel(model); }

std::vector<uint32_t> PAX::modelDims() const {
  std::vector<uint32_t> dims;
  // Needs a backend whose model() is not null, since the result is dereferenced directly. Each
  // computation adds one entry and equal sizes are kept: 1000, 256, 256 and 10 give four entries,
  // not three.
  for (const vorn::ComputationPtr& computation : _backend->model()->allComputations()) {
    dims.push_back(computation->dim());
  }
  return dims;
}

TextDatasetConfig PAX::textDatasetConfig() const { return _backend->textDatasetConfig(); }

void PAX::verifyCanDistribute() const { _backend->verifyCanDistribute(); }

// The older backend is final, so no derived class can pass for it.
bool PAX::isV1() const { return dynamic_cast<const PAXMachClassifier*>(_backend.get()) != nullptr; }

void PAX::saveCppClassifier(const std::string& path) const { _backend->saveCppClassifier(path); }

void PAX::addNewRule(const std::string& rule_name) { _backend->addNewRule(rule_name); }

uint64_t PAX::estimateHashTableSize(uint64_t output_dim, std::optional<float> sparsity) {
  // Any sparsity from 0 up follows the formula, even above 1.
  if (sparsity && !(*sparsity >= 0.0F)) {
    // NaN ends up here too: NaN >= 0 is false, so the negated test is true, whereas a test for "<
    // 0" would let it pass. -0.5 is refused, 0 and 1.5 go on, and an absent sparsity skips the
    // test.
    throw std::invalid_argument("Invalid parameter: sparsity must be at least 0.");
  }
  // Keeps the low 32 bits, so 4294967306 (2^32 + 10) is treated as 10. The autotuning and the
  // estimate both use this narrowed value and so agree on the dimension.
  const auto dim = static_cast<uint32_t>(output_dim);
  // value_or evaluates its argument first, so the autotuned sparsity is computed even when the
  // caller gave one, and is then discarded.
  return vorn::autotunedHashTableEstimate(dim, sparsity.value_or(utils::autotuneSparsity(dim)));
}

void PAX::addNewEntityToModel(const std::vector<NerEntity>& entities) {
  _backend->addNewEntityToModel(entities);
}

}  // namespace kestrin::automl::pax
