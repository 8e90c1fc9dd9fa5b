/*
 * Trains and evaluates the MACH backend, from labelled rows or, in coldstart, from the text
 * columns of the documents. The training methods begin alike: new document ids enter the index,
 * then the sampling strategy is refreshed, and only then are rows featurized, since their labels
 * are looked up in that index. train and coldstart also feed the optional balancing store before
 * they build loaders and metrics and hand over to the classifier. The data source is shared by
 * these steps and has to be rewound between reads.
 */
#include "automl/pax/mach/PAXMach.h"

#include <memory>
#include <utility>

#include "data/columns/ColumnMap.h"
#include "engine/callbacks/LambdaOnStoppedCallback.h"
#include "engine/metrics/mach/MachMetricNames.h"

namespace kestrin::automl::pax {

namespace {

// Applies in train and coldstart when the options name no batch size.
constexpr size_t kPAXMachTrainingDefaultBatchSize = 2048;
// Validation and evaluation use this size regardless of the batch size chosen for training.
constexpr size_t kEvaluationBatchSize = 2048;
// The limit on rows asked of the featurizer for the balancing store in one call of train or
// coldstart.
constexpr size_t kPAXMachTrainingMaxBalancingRows = 100000;

}  // namespace

BackendResult PAXMach::train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                             const std::vector<std::string>& train_metrics,
                             const DataSourcePtr& val_data,
                             const std::vector<std::string>& val_metrics,
                             const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                             TrainOptions options, const vorn::DistributedCommPtr& comm,
                             const CallOptions& call_options,
                             const vorn::InterruptCheck& interrupt_check) {
  // A bad SPLADE configuration fails after the index has grown.
  _featurizer->insertNewDocIds(data);
  // Growing the index may alter what the output layer should sample through, so the strategy is
  // settled before the first batch.
  updateSamplingStrategy();
  // Empty column lists and no variable-length configuration mark these as ordinary labelled rows,
  // unlike the call in coldstart.
  addBalancingSamples(data, {}, {}, std::nullopt);
  const auto splade = getSpladeConfig(call_options);
  // Validation rows are left without SPLADE augmentation unless the call options ask for it, even
  // when the training rows have it.
  const auto val_splade = getUseSpladeInValidation(call_options) ? splade : std::nullopt;
  data::LoaderPtr train_loader = _featurizer->getDataLoader(
      data, options.batch_size.value_or(kPAXMachTrainingDefaultBatchSize), /* shuffle= */ true,
      options.verbose, splade, options.shuffle_config);
  data::LoaderPtr val_loader = validationLoader(val_data, options.verbose, val_splade);
  auto train_metric_map = getMetrics(train_metrics, "train_");
  auto val_metric_map = getMetrics(val_metrics, "val_");
  return _classifier->train(train_loader, learning_rate, epochs, train_metric_map, val_loader,
                            val_metric_map, callbacks, options, comm, interrupt_check);
}

// Takes the same first steps as train for a batch in memory, but adds nothing to the balancing
// store and computes no metrics. The ids have to be inserted before featurizing, which turns the
// batch's labels into buckets.
BackendResult PAXMach::trainBatch(const MapInputBatch& batch, float learning_rate) {
  _featurizer->insertNewDocIds(data::ColumnMap::fromMapInputBatch(batch));
  updateSamplingStrategy();
  auto [inputs, labels] = _featurizer->featurizeTrainingBatch(batch);
  _classifier->trainOnBatch(inputs, labels, learning_rate);
  return std::monostate{};
}

BackendResult PAXMach::evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                                bool sparse_inference, bool verbose,
                                const CallOptions& call_options,
                                const vorn::InterruptCheck& interrupt_check) {
  // A fresh seed each time: the default configuration draws one.
  data::LoaderPtr loader = _featurizer->getEvaluationDataLoader(data, kEvaluationBatchSize, verbose,
                                                                getSpladeConfig(call_options),
                                                                dataset::DatasetShuffleConfig());
  // The prefix is the one train gives its validation metrics, so both report under the same names.
  return _classifier->evaluate(loader, getMetrics(metrics, "val_"), sparse_inference, verbose,
                               interrupt_check);
}

BackendResult PAXMach::coldstart(
    const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length, float learning_rate,
    uint32_t epochs, const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    const std::vector<vorn::callbacks::CallbackPtr>& callbacks, TrainOptions options,
    const vorn::DistributedCommPtr& comm, const CallOptions& call_options,
    const vorn::InterruptCheck& interrupt_check) {
  _featurizer->insertNewDocIds(data);
  updateSamplingStrategy();
  addBalancingSamples(data, strong_column_names, weak_column_names, variable_length);
  const auto splade = getSpladeConfig(call_options);
  const auto val_splade = getUseSpladeInValidation(call_options) ? splade : std::nullopt;
  data::LoaderPtr val_loader = validationLoader(val_data, options.verbose, val_splade);

  // The classifier's train call returns normally when a callback stops it, so the flag is what
  // keeps the loop from starting another pass. The lambda holds a reference to this local, which
  // outlives the passes that use it.
  bool stopped = false;
  std::vector<vorn::callbacks::CallbackPtr> all_callbacks = callbacks;
  all_callbacks.push_back(
      std::make_shared<vorn::callbacks::LambdaOnStoppedCallback>([&] { stopped = true; }));

  // A variable-length augmentation draws new samples of every document for
  // each pass, so it runs one epoch per pass.
  const uint32_t epochs_per_pass = variable_length ? 1 : epochs;
  vorn::History history;
  // With a variable-length configuration and epochs = 5 the loop makes five passes of one epoch;
  // without one it makes a single pass of five. With epochs = 0 no pass runs and the returned
  // history is the default one.
  for (uint32_t done = 0; done < epochs && !stopped; done += epochs_per_pass) {
    // The loader is built anew in each pass, so that the documents are augmented again; the
    // validation loader is built once and rewound.
    data::LoaderPtr loader = _featurizer->getColdStartDataLoader(
        data, strong_column_names, weak_column_names, splade, variable_length,
        /* fast_approximation= */ false,
        options.batch_size.value_or(kPAXMachTrainingDefaultBatchSize),
        /* shuffle= */ true, options.verbose, options.shuffle_config);
    auto train_metric_map = getMetrics(train_metrics, "train_");
    auto val_metric_map = getMetrics(val_metrics, "val_");
    // Each pass replaces the history of the one before, so the caller gets what the last train
    // call returned.
    history =
        _classifier->train(loader, learning_rate, epochs_per_pass, train_metric_map, val_loader,
                           val_metric_map, all_callbacks, options, comm, interrupt_check);
    // The loader has consumed the source, and the next pass would otherwise find no rows.
    data->restart();
    // Each pass reads the validation data through.
    if (val_loader) {
      val_loader->restart();
    }
  }
  return history;
}

// Metrics are bound to the index and the _num_buckets_to_eval in force at this moment, so callers
// ask for them after new ids have been inserted.
vorn::metrics::MetricMap PAXMach::getMetrics(const std::vector<std::string>& names,
                                             const std::string& prefix) const {
  return vorn::metrics::fromMachMetricNames(*_classifier->model(), machIndex(),
                                            _num_buckets_to_eval, names, prefix);
}

// Does nothing, rewinding included, for a backend without a store. Otherwise it samples rows from
// the source, at most kPAXMachTrainingMaxBalancingRows, and offers them to the store.
void PAXMach::addBalancingSamples(
    const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length) {
  if (!_balancing_samples) {
    return;
  }
  // The source may have been read already, when the ids were inserted; the second restart hands it
  // back at its beginning for the training loader.
  data->restart();
  _balancing_samples->addSamples(
      _featurizer->getBalancingSamples(data, strong_column_names, weak_column_names,
                                       kPAXMachTrainingMaxBalancingRows, variable_length));
  data->restart();
}

data::LoaderPtr PAXMach::validationLoader(const DataSourcePtr& val_data, bool verbose,
                                          const std::optional<data::SpladeConfig>& splade) const {
  // A null loader stands for training without validation; coldstart tests for it before rewinding.
  if (!val_data) {
    return nullptr;
  }
  return _featurizer->getDataLoader(val_data, kEvaluationBatchSize, /* shuffle= */ false, verbose,
                                    splade, dataset::DatasetShuffleConfig());
}

}  // namespace kestrin::automl::pax
