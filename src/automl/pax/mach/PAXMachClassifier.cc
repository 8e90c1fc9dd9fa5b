/*
 * Builds a classifier whose model scores hash buckets in place of classes, and runs its training,
 * evaluation and cold-start paths. The constructor settles the bucket count, builds the model,
 * then the index inside one label block, then two dataset factories: one turns labels into buckets
 * through that block, the other reads bucket ids straight from the target column. Training data
 * goes through the first factory into the classifier, and the metrics use the same index. The
 * sampling strategy depends on model, index and threshold, so it is set only once all three exist.
 * When the optional sampler is engaged, train copies rows into it before training.
 */
#include "automl/pax/mach/PAXMachClassifier.h"

#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "automl/featurizers/ColdStartSources.h"
#include "automl/pax/InitializationMessage.h"
#include "automl/pax/ModelConstruction.h"
#include "automl/pax/mach/MachOptions.h"
#include "dataset/blocks/NumericalCategoricalBlock.h"
#include "engine/metrics/mach/MachMetricNames.h"
#include "mach/OutputSampling.h"
#include "utils/parsing/Validation.h"

namespace kestrin::automl::pax {

namespace {

// The label-id block counts every uint32 id but the largest.
constexpr uint32_t kLabelIdDim = std::numeric_limits<uint32_t>::max();

// The rows for the sampler are loaded as a single batch, so this bounds how many featurized rows
// one call of train holds for it at once.
constexpr size_t kMaxBalancingRows = 100000;

// The index is the same for every model of this backend.
constexpr uint32_t kIndexSeed = 341;

}  // namespace

PAXMachClassifier::PAXMachClassifier(
    const ColumnDataTypes& data_types,
    const UserTemporalRelationships& temporal_tracking_relationships,
    const std::string& target_name, const std::shared_ptr<CategoricalDataType>& target_type,
    uint32_t n_classes, bool integer_target, const TabularOptions& tabular_options,
    const std::optional<std::string>& model_config, ArgumentMap options) {
  // The factories' hash range is the model's input width, which the presets
  // change.
  TabularOptions factory_options = tabular_options;
  // The presets go in before any other option is read, so that the bucket count, the hash count
  // and the model below all see them. The hash range is overridden in the copy because
  // tabular_options is const.
  if (options.get<bool>("quorra", "boolean", false)) {
    writeQuorraPresets(options);
    factory_options.feature_hash_range = kQuorraInputDim;
  }
  // Besides the count, this yields the name of the option that decided it. The name is handed to
  // buildModel and is what the handler below looks for in a refusal.
  const auto [num_buckets, buckets_option] = readBucketCount(options, n_classes);
  const uint32_t num_hashes = options.get<uint32_t>("extreme_num_hashes", "integer", 7);

  vorn::ModelPtr model;
  try {
    // The extra label gives the model a second label input, for the raw label ids next to the
    // buckets. label_groups below therefore has two groups, in that order.
    model =
        utils::buildModel(factory_options.feature_hash_range, num_buckets, options, model_config,
                          /* use_sigmoid_bce= */ true, /* extra_label= */ true, buckets_option);
  } catch (const std::exception& refusal) {
    // An output too large to build over buckets too few for its hashes is
    // refused as the index refuses it, not as a size of the setting that
    // decided the bucket count.
    if (std::string_view(refusal.what())
            .starts_with("Invalid parameter: " + buckets_option + " asks for ")) {
      // Throws the index's own error when the shape is at fault, for instance 7 hashes over 3
      // buckets. When it returns, the shape was fine and the bare throw below passes the original
      // refusal on unchanged.
      dataset::mach::MachIndex::checkShape(num_buckets, num_hashes);
    }
    throw;
  }
  _classifier = std::make_shared<utils::Classifier>(
      std::move(model), options.get<bool>("freeze_hash_tables", "boolean", true));

  // Classes are looked up in the index by their uint32 id, and nothing here maps label strings to
  // ids, so a target that is not integer has to be refused.
  if (!integer_target) {
    throw std::invalid_argument(
        "Option 'integer_target=True' must be specified when using extreme classification "
        "options.");
  }

  // The index gives every class its buckets at once. Too many hashes is the
  // index's own refusal, which must not read as one of n_classes.
  dataset::mach::MachIndex::checkShape(num_buckets, num_hashes);
  // Runs ahead of make, so that a class count too large for the index is refused under the name
  // n_classes before the index is built.
  dataset::mach::MachIndex::checkedInsertionBytes(num_buckets, 0, num_hashes, n_classes,
                                                  "n_classes");
  auto index = dataset::mach::MachIndex::make(num_buckets, num_hashes, n_classes, kIndexSeed);
  const std::optional<char> delimiter = target_type->delimiter();
  // The block takes the index over, and machIndex() reads it back from there. Since the factory
  // below shares this block, an index replaced through the block also reaches the featurization.
  _mach_label_block = std::make_shared<dataset::mach::MachBlock>(
      dataset::ColumnIdentifier(target_name), std::move(index), delimiter);

  const bool force_parallel = options.get<bool>("force_parallel", "boolean", false);
  const std::set<std::string> label_columns{target_name};
  // The group order fixes the dataset order after the inputs: buckets at 1, label ids at 2.
  // addBalancingSamples reads the datasets by these positions.
  const std::vector<dataset::BlockGroup> label_groups{
      dataset::BlockGroup({_mach_label_block}),
      dataset::BlockGroup({std::make_shared<dataset::NumericalCategoricalBlock>(
          kLabelIdDim, dataset::ColumnIdentifier(target_name), delimiter)})};
  _dataset_factory = std::make_shared<TabularDatasetFactory>(
      data_types, temporal_tracking_relationships, label_groups, label_columns, factory_options,
      force_parallel);
  // Here the target already names buckets, so the range is num_buckets and the index is not
  // consulted: a target of "3 17" stands for buckets 3 and 17. The separator is a blank whatever
  // delimiter the target type has. There is no label-id group, as such rows name no label.
  const std::vector<dataset::BlockGroup> pre_hashed_groups{
      dataset::BlockGroup({std::make_shared<dataset::NumericalCategoricalBlock>(
          num_buckets, dataset::ColumnIdentifier(target_name), ' ')})};
  _pre_hashed_dataset_factory = std::make_shared<TabularDatasetFactory>(
      data_types, temporal_tracking_relationships, pre_hashed_groups, label_columns,
      factory_options, force_parallel);

  _mach_sampling_threshold = options.get<float>("mach_sampling_threshold", "float", 0.01F);
  updateSamplingStrategy();

  // An engaged optional is itself the switch for balancing: train fills the sampler only when it
  // holds a value. Left empty here, it can still be engaged later through enableRlhf, which
  // applies the same check to the per-document limit.
  if (options.get<bool>("rlhf", "bool", false)) {
    const uint32_t max_docs = options.get<uint32_t>("rlhf_balancing_docs", "int", 1000);
    const uint32_t max_samples_per_doc =
        options.get<uint32_t>("rlhf_balancing_samples_per_doc", "int", 10);
    util::validateGreaterThanZero(max_samples_per_doc, "rlhf_balancing_samples_per_doc");
    _rlhf_sampler.emplace(max_docs, max_samples_per_doc);
  }
  printInitialization("Extreme Classification");
}

std::unique_ptr<PAXMachClassifier> PAXMachClassifier::make(
    const ColumnDataTypes& data_types,
    const UserTemporalRelationships& temporal_tracking_relationships,
    const std::string& target_name, const std::shared_ptr<CategoricalDataType>& target_type,
    uint32_t n_classes, bool integer_target, const TabularOptions& tabular_options,
    const std::optional<std::string>& model_config, ArgumentMap options) {
  return std::make_unique<PAXMachClassifier>(data_types, temporal_tracking_relationships,
                                             target_name, target_type, n_classes, integer_target,
                                             tabular_options, model_config, std::move(options));
}

BackendResult PAXMachClassifier::train(const DataSourcePtr& data, float learning_rate,
                                       uint32_t epochs,
                                       const std::vector<std::string>& train_metrics,
                                       const DataSourcePtr& val_data,
                                       const std::vector<std::string>& val_metrics,
                                       const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                                       TrainOptions options, const vorn::DistributedCommPtr& comm,
                                       const CallOptions&,
                                       const vorn::InterruptCheck& interrupt_check) {
  // Stays null without validation data and is passed on to the classifier that way.
  std::shared_ptr<dataset::DatasetLoader> val_loader;
  if (val_data) {
    val_loader = _dataset_factory->makeDatasetLoader(val_data, /* shuffle= */ false);
  }
  // Has to come before the training loader is made: it reads from the same source and restarts it
  // afterwards, so that the loader begins at the first row.
  addBalancingSamples(data);
  std::shared_ptr<dataset::DatasetLoader> train_loader =
      _dataset_factory->makeDatasetLoader(data, /* shuffle= */ true, options.shuffle_config);
  // The prefixes keep a metric requested for both sides apart: a name x becomes train_x here and
  // val_x below.
  auto train_metric_map = getMetrics(train_metrics, "train_");
  auto val_metric_map = getMetrics(val_metrics, "val_");
  return _classifier->train(train_loader, learning_rate, epochs, train_metric_map, val_loader,
                            val_metric_map, callbacks, options, comm, interrupt_check);
}

// Takes one training step on the rows. It reports no metrics, hence the empty monostate, and
// unlike train it adds nothing to the sampler.
BackendResult PAXMachClassifier::trainBatch(const MapInputBatch& batch, float learning_rate) {
  auto [inputs, labels] = _dataset_factory->featurizeTrainingBatch(batch);
  _classifier->trainOnBatch(inputs, labels, learning_rate);
  return std::monostate{};
}

BackendResult PAXMachClassifier::evaluate(const DataSourcePtr& data,
                                          const std::vector<std::string>& metrics,
                                          bool sparse_inference, bool verbose, const CallOptions&,
                                          const vorn::InterruptCheck& interrupt_check) {
  std::shared_ptr<dataset::DatasetLoader> loader =
      _dataset_factory->makeDatasetLoader(data, /* shuffle= */ false);
  // The val_ prefix gives the results the same keys as the validation metrics of train.
  return _classifier->evaluate(loader, getMetrics(metrics, "val_"), sparse_inference, verbose,
                               interrupt_check);
}

BackendResult PAXMachClassifier::coldstart(
    const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length, float learning_rate,
    uint32_t epochs, const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    const std::vector<vorn::callbacks::CallbackPtr>& callbacks, TrainOptions options,
    const vorn::DistributedCommPtr& comm, const CallOptions& call_options,
    const vorn::InterruptCheck& interrupt_check) {
  const cold_start::ColdStartMetaDataPtr metadata = coldStartMetaData();
  // Each call builds a new source over the same data: once on the fixed path, once per epoch on
  // the variable-length path. The captures by reference hold because it is only called within this
  // method.
  auto cold_start_source = [&] {
    return cold_start::preprocessColdStartTrainSource(data, strong_column_names, weak_column_names,
                                                      _dataset_factory, metadata, variable_length);
  };
  if (!variable_length) {
    return train(cold_start_source(), learning_rate, epochs, train_metrics, val_data, val_metrics,
                 callbacks, options, comm, call_options, interrupt_check);
  }
  // New augmented samples of every document for each epoch.
  BackendResult history = vorn::History();
  // Every round is a full call of train with one epoch, so 3 epochs mean three runs for the
  // callbacks, the validation and the sampler. Each round overwrites the history of the one
  // before.
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    history = train(cold_start_source(), learning_rate, 1, train_metrics, val_data, val_metrics,
                    callbacks, options, comm, call_options, interrupt_check);
    // The round has read the source, so it is rewound for the next one to start at the first row.
    // This also happens after the last round, as it does for the validation data.
    data->restart();
    if (val_data) {
      val_data->restart();
    }
  }
  return history;
}

ar::ArchivePtr PAXMachClassifier::toArchive(bool) const {
  throw std::invalid_argument("To archive is not supported for v1 mach.");
}

void PAXMachClassifier::verifyCanDistribute() const {
  // Every tracking relationship keeps a history of its own.
  if (!_dataset_factory->quantityTrackers().empty() || !_dataset_factory->itemHistories().empty()) {
    throw std::invalid_argument(
        "PAX with temporal relationships cannot be trained in a distributed setting.");
  }
}

void PAXMachClassifier::setMachSamplingThreshold(float threshold) {
  // Stored first, because updateSamplingStrategy reads the member and takes no argument.
  _mach_sampling_threshold = threshold;
  updateSamplingStrategy();
}

// Changes the model in place. The outcome depends on the current index and threshold, so it has to
// run again for a change of either to take effect.
void PAXMachClassifier::updateSamplingStrategy() {
  mach::updateSamplingStrategy(*_classifier->model(), machIndex(), _mach_sampling_threshold);
}

void PAXMachClassifier::addBalancingSamples(const DataSourcePtr& data) {
  if (!_rlhf_sampler) {
    return;
  }
  // The caller may hand over a source that was already partly read, so it is rewound before the
  // loader reads from it.
  data->restart();
  std::unique_ptr<dataset::DatasetLoader> loader =
      _dataset_factory->makeDatasetLoader(data, /* shuffle= */ true);
  auto batches = loader->loadSome(kMaxBalancingRows, 1, /* verbose= */ false);
  // A null result is taken as data without rows. With the sampler engaged, train thus stops here
  // before any parameter changes.
  if (!batches) {
    throw std::invalid_argument("No data found for training.");
  }
  // Datasets: inputs, buckets, label ids; one batch of each.
  const VornBatch& inputs = batches->at(0)->batches().at(0);
  const VornBatch& buckets = batches->at(1)->batches().at(0);
  const VornBatch& label_ids = batches->at(2)->batches().at(0);
  for (size_t row = 0; row < inputs.getBatchSize(); row++) {
    // A row without a label has no document to be filed under and is skipped. A row with several
    // labels is filed under its first only, with its bucket vector stored as it is: labels 4 and 9
    // go under 4.
    if (label_ids[row].len > 0) {
      _rlhf_sampler->addSample(label_ids[row].active_neurons[0], inputs[row], buckets[row]);
    }
  }
  // train builds its own loader over this source next and has to find the first row again.
  data->restart();
}

// The map is built anew on each call, so it follows the index and the number of buckets to
// evaluate that are set at that moment.
vorn::metrics::MetricMap PAXMachClassifier::getMetrics(const std::vector<std::string>& names,
                                                       const std::string& prefix) const {
  return vorn::metrics::fromMachMetricNames(*_classifier->model(), machIndex(),
                                            _num_buckets_to_eval, names, prefix);
}

cold_start::ColdStartMetaDataPtr PAXMachClassifier::coldStartMetaData() const {
  auto metadata = std::make_shared<cold_start::ColdStartMetaData>();
  // Delimiter and column name are read back from the label block, so that the cold-start source
  // and the block agree on where the labels are and how they are separated.
  metadata->label_delimiter = _mach_label_block->delimiter();
  metadata->label_column_name = _mach_label_block->column().name();
  return metadata;
}

}  // namespace kestrin::automl::pax
