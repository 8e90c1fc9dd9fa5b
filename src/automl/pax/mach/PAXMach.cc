/*
 * Assembles the extreme classification backend from user options: a classifier whose outputs are
 * buckets, and a featurizer that owns the way to the index mapping labels to those buckets. The
 * constructor works in dependency order, since presets change the options read later, the bucket
 * count sizes both model and index, and sampling and balancing samples need the finished
 * classifier and index. The methods below it adjust that state afterwards.
 */
#include "automl/pax/mach/PAXMach.h"

#include <stdexcept>
#include <utility>

#include "automl/featurizers/ColumnNames.h"
#include "automl/pax/InitializationMessage.h"
#include "automl/pax/ModelConstruction.h"
#include "automl/pax/mach/MachOptions.h"
#include "automl/types/TemporalAutotuning.h"
#include "mach/OutputSampling.h"
#include "utils/Ascii.h"
#include "utils/parsing/Validation.h"

namespace kestrin::automl::pax {

namespace {

// Extreme classification names its labels by integer ids.
void checkIntegerTarget(const CategoricalDataType& target_type) {
  // Lowered first, so "INT" and "Integer" pass as well.
  const std::string type = ascii::toLower(target_type.type());
  if (type == "str" || type == "string") {
    throw std::invalid_argument(
        "Option type='int' for the target data type must be specified when using extreme "
        "classification options.");
  }
  if (type != "int" && type != "integer") {
    throw std::invalid_argument("Invalid categorical type. Must be either 'int' or 'str'.");
  }
}

}  // namespace

PAXMach::PAXMach(const ColumnDataTypes& data_types,
                 const UserTemporalRelationships& temporal_tracking_relationships,
                 const std::string& target_name,
                 const std::shared_ptr<CategoricalDataType>& target_type,
                 const TabularOptions& tabular_options,
                 const std::optional<std::string>& model_config, ArgumentMap options) {
  // The featurizer's hash range is the model's input width, which the
  // presets change.
  TabularOptions featurizer_options = tabular_options;
  if (options.get<bool>("quorra", "boolean", false)) {
    // Must precede every other read of the options, because it overwrites the bucket count, hash
    // count and rlhf flag read further down.
    writeQuorraPresets(options);
    featurizer_options.feature_hash_range = kQuorraInputDim;
  }
  // Needed even when the bucket count is given explicitly, as the next step dereferences it.
  if (!target_type->nClasses()) {
    throw std::invalid_argument(
        "For classification tasks the target categorical type must have the n_classes attribute "
        "specified. For example 'target': vorn.types.categorical(n_classes=10).");
  }
  // Without an explicit count, 4999 classes give 4999 buckets, while 100000 classes give 100000 /
  // 25 = 4000. The option's name travels along for the model builder's error messages.
  const auto [num_buckets, buckets_option] = readBucketCount(options, *target_type->nClasses());
  const uint32_t num_hashes = options.get<uint32_t>("extreme_num_hashes", "integer", 7);
  const bool softmax = options.get<bool>("softmax", "bool", false);

  vorn::ModelPtr model =
      utils::buildModel(featurizer_options.feature_hash_range, num_buckets, options, model_config,
                        /* use_sigmoid_bce= */ !softmax, /* extra_label= */ true, buckets_option);
  _classifier = std::make_shared<utils::Classifier>(
      std::move(model), options.get<bool>("freeze_hash_tables", "boolean", true));

  checkIntegerTarget(*target_type);

  uint32_t index_seed = dataset::mach::MachIndex::kDefaultSeed;
  if (options.contains("mach_index_seed")) {
    index_seed = options.get<uint32_t>("mach_index_seed", "integer");
  }
  // Takes the same num_buckets as the model's output, so that a bucket number is also an output
  // neuron.
  auto index = dataset::mach::MachIndex::make(num_buckets, num_hashes, 0, index_seed);

  TemporalRelationships temporal = autotuneTemporalRelationships(
      data_types, temporal_tracking_relationships, tabular_options.lookahead);
  // The index is moved away here, so later steps reach it through machIndex(). The label values
  // follow the loss: with softmax a row's labels sum to one, otherwise each is one.
  _featurizer = std::make_shared<MachFeaturizer>(
      data_types, temporal, target_name, std::move(index), featurizer_options,
      softmax ? data::ValueFillType::SumToOne : data::ValueFillType::Ones);

  _mach_sampling_threshold = options.get<float>("mach_sampling_threshold", "float", 0.01F);
  // Needs the classifier, the index and the threshold, all set by now.
  updateSamplingStrategy();

  if (options.get<bool>("rlhf", "bool", false)) {
    const uint32_t max_docs = options.get<uint32_t>("rlhf_balancing_docs", "int", 1000);
    const uint32_t max_samples_per_doc =
        options.get<uint32_t>("rlhf_balancing_samples_per_doc", "int", 10);
    // Checked here as well as in enableRlhf, so that the error names the option the caller passed.
    util::validateGreaterThanZero(max_samples_per_doc, "rlhf_balancing_samples_per_doc");
    enableRlhf(max_docs, max_samples_per_doc);
  }
  printInitialization("Extreme Classification");
}

void PAXMach::verifyCanDistribute() const {
  if (_featurizer->hasTemporalTransformations()) {
    throw std::invalid_argument(
        "PAX with temporal relationships cannot be trained in a distributed setting.");
  }
}

TextDatasetConfig PAXMach::textDatasetConfig() const { return _featurizer->textDatasetConfig(); }

void PAXMach::enableRlhf(uint32_t num_balancing_docs, uint32_t num_balancing_samples_per_doc) {
  // A second call changes nothing: the stored samples and their first limits stay, and the new
  // arguments are not even validated.
  if (_balancing_samples) {
    return;
  }
  util::validateGreaterThanZero(num_balancing_samples_per_doc, "num_balancing_samples_per_doc");
  // Both dimensions come from the built model and index, not from the options, so the stored rows
  // fit what the model trains on.
  const uint32_t indices_dim = _classifier->model()->inputDims().at(0);
  const uint32_t label_dim = machIndex()->numBuckets();
  _balancing_samples.emplace(kFeaturizedInputIndices, kFeaturizedInputValues, kMachLabelsColumn,
                             kMachDocIdsColumn, indices_dim, label_dim, num_balancing_docs,
                             num_balancing_samples_per_doc);
}

void PAXMach::setMachSamplingThreshold(float threshold) {
  // Stored before the update, which reads the member and not the argument.
  _mach_sampling_threshold = threshold;
  updateSamplingStrategy();
}

void PAXMach::updateSamplingStrategy() {
  mach::updateSamplingStrategy(*_classifier->model(), machIndex(), _mach_sampling_threshold);
}

}  // namespace kestrin::automl::pax
