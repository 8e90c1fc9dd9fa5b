/*
 * Builds the training and inference featurizers of a table, runs rows through them and stores the
 * whole state in a binary archive. The constructor makes the metadata vectors first, because the
 * blocks of both featurizers are built over them. In each featurizer group 0 holds the inputs and
 * any label groups follow, an order that the tensor code, the metadata code and loading all index
 * by. Both featurizers are built from the same tracker and history maps, so rows run through the
 * training one affect what the inference one reads.
 */
#include "archive/BinaryArchives.h"

#include "automl/blocks/TabularDatasetFactory.h"

#include <cereal/types/map.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/set.hpp>
#include <cereal/types/string.hpp>

#include <stdexcept>

#include "automl/blocks/ColumnBlocks.h"
#include "automl/types/DataTypes.h"
#include "automl/types/TemporalAutotuning.h"
#include "dataset/CsvDataSource.h"
#include "dataset/FileDataSource.h"
#include "dataset/ThreadSafeVocabulary.h"
#include "dataset/blocks/StringLookupCategoricalBlock.h"
#include "dataset/columns/MapBatchRef.h"
#include "dataset/columns/MapSampleRef.h"
#include "engine/Tensor.h"
#include "engine/train/DatasetConversion.h"
#include "utils/MapAt.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl {
namespace {

constexpr size_t kLoadBatchSize = 2048;
constexpr uint64_t kDefaultBufferedRows = 64000;

// Each call draws a seed, even for the loaders below that do not shuffle. Building a factory
// therefore takes one draw per categorical column with metadata, and adding or removing such a
// draw changes the seeds that later callers get.
dataset::DatasetShuffleConfig defaultShuffleConfig() {
  return {kDefaultBufferedRows, global_random::nextSeed()};
}

}  // namespace

TabularDatasetFactory::TabularDatasetFactory(
    ColumnDataTypes data_types, const UserTemporalRelationships& temporal_tracking_relationships,
    const std::vector<dataset::BlockGroup>& label_groups, std::set<std::string> excluded_columns,
    const TabularOptions& options, bool force_parallel)
    : _data_types(std::move(data_types)),
      _excluded_columns(std::move(excluded_columns)),
      _num_label_groups(static_cast<uint32_t>(label_groups.size())),
      _options(options) {
  // Must run before makeFeaturizer, which hands _metadata_vectors to the column blocks: a column
  // without an entry there gets no metadata block. It also relies on _options, already set in the
  // initializer list.
  for (const auto& [name, type] : _data_types) {
    auto categorical = asCategorical(type);
    if (categorical && categorical->metadata()) {
      _metadata_vectors[name] = buildMetadataVectors(name, *categorical);
    }
  }
  const TemporalRelationships temporal_configs = autotuneTemporalRelationships(
      _data_types, temporal_tracking_relationships, _options.lookahead);
  // Without temporal configurations no block depends on the order of rows, so they can be
  // processed in parallel. With them, rows run in parallel only if force_parallel is set.
  const bool parallel = temporal_configs.empty() || force_parallel;
  _training_featurizer = makeFeaturizer(temporal_configs, true, label_groups, parallel);
  _inference_featurizer = makeFeaturizer(temporal_configs, false, {}, parallel);
}

// Puts column blocks and temporal blocks into one group, so that they share one feature hash range
// and come out as a single input vector per row. The label groups are appended after it, which
// keeps the inputs at index 0.
dataset::TabularFeaturizerPtr TabularDatasetFactory::makeFeaturizer(
    const TemporalRelationships& temporal_configs, bool should_update_history,
    const std::vector<dataset::BlockGroup>& label_groups, bool parallel) {
  std::vector<dataset::BlockPtr> blocks = buildColumnBlocks(
      _data_types, _excluded_columns, temporal_configs, _metadata_vectors, _options);
  if (!temporal_configs.empty()) {
    std::vector<dataset::BlockPtr> temporal =
        buildTemporalBlocks(_data_types, temporal_configs, _metadata_vectors, _quantity_trackers,
                            _item_histories, should_update_history, _options);
    blocks.insert(blocks.end(), temporal.begin(), temporal.end());
  }
  std::vector<dataset::BlockGroup> groups;
  groups.emplace_back(std::move(blocks), _options.feature_hash_range);
  groups.insert(groups.end(), label_groups.begin(), label_groups.end());
  return std::make_shared<dataset::TabularFeaturizer>(std::move(groups), true, _options.delimiter,
                                                      parallel);
}

// Runs the metadata file through a featurizer with two groups, the inputs and the key, then pairs
// the two outputs row by row. It stores the featurizer itself but only returns the table; the
// constructor puts that into _metadata_vectors.
dataset::PreprocessedVectorsPtr TabularDatasetFactory::buildMetadataVectors(
    const std::string& column_name, const CategoricalDataType& type) {
  const CategoricalMetadataConfigPtr& config = type.metadata();
  if (!config) {
    throw std::invalid_argument("The given categorical column (" + column_name +
                                ") does not have a metadata config.");
  }
  auto source = std::make_shared<dataset::FileDataSource>(config->filename);
  // Empty temporal and metadata maps: the columns of a metadata file are featurized plainly, so a
  // categorical column in it cannot pull in a further metadata table.
  std::vector<dataset::BlockPtr> input_blocks =
      buildColumnBlocks(config->data_types, {config->key_column_name}, {}, {}, _options);
  auto vocab = dataset::ThreadSafeVocabulary::make();
  // The key block turns each key into an id through this vocabulary. The loop at the end uses the
  // same vocabulary to turn ids back into key strings.
  auto key_block = std::make_shared<dataset::StringLookupCategoricalBlock>(
      dataset::ColumnIdentifier(config->key_column_name), vocab, std::nullopt, false);
  std::vector<dataset::BlockGroup> groups;
  groups.emplace_back(std::move(input_blocks), _options.feature_hash_range);
  groups.emplace_back(std::vector<dataset::BlockPtr>{key_block});
  auto featurizer = std::make_shared<dataset::TabularFeaturizer>(std::move(groups), true,
                                                                 config->delimiter, true);
  // Kept so that updateMetadata featurizes new rows with the same blocks and hash range as the
  // file; otherwise the new vectors would not match the stored ones.
  _metadata_featurizers[column_name] = featurizer;

  // Shuffling is off because row order decides which vector a repeated key keeps.
  dataset::DatasetLoader loader(source, featurizer, false, defaultShuffleConfig(), kLoadBatchSize);
  const std::vector<dataset::InMemoryDatasetPtr> datasets = loader.loadAll(kLoadBatchSize, true);
  // One dataset per block group: index 0 holds the inputs, index 1 the keys.
  if (datasets.size() != 2) {
    throw std::runtime_error(
        "The featurizer for preprocessed vectors should return only a single input and label");
  }
  std::unordered_map<std::string, VornVector> vectors;
  const auto& input_batches = datasets[0]->batches();
  const auto& key_batches = datasets[1]->batches();
  // Batch b, row i of both datasets comes from the same line of the file, so one pair of indices
  // serves both.
  for (size_t b = 0; b < input_batches.size(); b++) {
    for (size_t i = 0; i < input_batches[b].getBatchSize(); i++) {
      const VornVector& key_vector = key_batches[b][i];
      // An empty key cell names no category.
      if (key_vector.len == 0) {
        continue;
      }
      // The first neuron of the key vector is the vocabulary id. If key "A" stands in rows 0 and
      // 5, row 5 replaces the vector of row 0.
      vectors.insert_or_assign(vocab->getString(key_vector.neuronAt(0)), input_batches[b][i]);
    }
  }
  return std::make_shared<dataset::PreprocessedVectors>(std::move(vectors),
                                                        featurizer->getDimensions().at(0));
}

std::unique_ptr<dataset::DatasetLoader> TabularDatasetFactory::makeDatasetLoader(
    std::shared_ptr<dataset::DataSource> data_source, bool shuffle,
    std::optional<dataset::DatasetShuffleConfig> shuffle_config) {
  auto csv = std::make_shared<dataset::CsvDataSource>(std::move(data_source), _options.delimiter);
  // Not value_or: its argument, and so its seed draw, is evaluated even when
  // a configuration is given.
  auto config = shuffle_config ? *shuffle_config : defaultShuffleConfig();
  // Loading through the training featurizer also feeds the history blocks, so a pass over this
  // loader changes the state that later inference reads.
  return std::make_unique<dataset::DatasetLoader>(csv, _training_featurizer, shuffle, config,
                                                  kLoadBatchSize);
}

std::unique_ptr<dataset::DatasetLoader> TabularDatasetFactory::makeLabellessDatasetLoader(
    std::shared_ptr<dataset::DataSource> data_source) {
  auto csv = std::make_shared<dataset::CsvDataSource>(std::move(data_source), _options.delimiter);
  return std::make_unique<dataset::DatasetLoader>(csv, _inference_featurizer, false,
                                                  defaultShuffleConfig(), kLoadBatchSize);
}

vorn::TensorList TabularDatasetFactory::featurizeMapBatch(const MapInputBatch& rows) {
  // Checks the whole batch before any row is featurized.
  for (const MapInput& row : rows) {
    verifyInputColumns(row);
  }
  dataset::MapBatchRef batch(rows);
  // Indexed by group first, then by row. The inference featurizer has one group, so entry 0 is the
  // full result.
  std::vector<std::vector<VornVector>> outputs = _inference_featurizer->featurizeBatch(batch);
  std::vector<VornBatch> inputs;
  inputs.emplace_back(std::move(outputs.at(0)));
  return vorn::convertBatch(std::move(inputs), {_inference_featurizer->getDimensions().at(0)});
}

std::pair<vorn::TensorList, vorn::TensorList> TabularDatasetFactory::featurizeTrainingBatch(
    const MapInputBatch& rows) {
  // The check comes first for a stronger reason here: the training blocks record history, and a
  // bad column name in the last row must not leave the earlier rows recorded.
  for (const MapInput& row : rows) {
    verifyInputColumns(row);
  }
  dataset::MapBatchRef batch(rows);
  std::vector<std::vector<VornVector>> outputs = _training_featurizer->featurizeBatch(batch);
  const std::vector<uint32_t> dims = _training_featurizer->getDimensions();
  // The label groups are the last outputs. With 3 outputs and 2 label groups num_inputs is 1, so
  // output 0 goes to the first list and outputs 1 and 2 to the second.
  const size_t num_inputs = outputs.size() - _num_label_groups;
  std::pair<vorn::TensorList, vorn::TensorList> tensors;
  for (size_t i = 0; i < outputs.size(); i++) {
    auto tensor = vorn::Tensor::convert(VornBatch(std::move(outputs[i])), dims.at(i));
    (i < num_inputs ? tensors.first : tensors.second).push_back(std::move(tensor));
  }
  return tensors;
}

// Gives the same error for an unknown column, a column of another type and one without metadata.
// The returned key_column is a reference into the column's metadata configuration, so a target is
// for use within one call and must not outlive the column types.
TabularDatasetFactory::MetadataTarget TabularDatasetFactory::metadataTarget(
    const std::string& column_name) const {
  auto type = _data_types.find(column_name);
  auto categorical = type == _data_types.end() ? nullptr : asCategorical(type->second);
  auto featurizer = _metadata_featurizers.find(column_name);
  auto vectors = _metadata_vectors.find(column_name);
  if (!categorical || !categorical->metadata() || featurizer == _metadata_featurizers.end() ||
      vectors == _metadata_vectors.end()) {
    throw std::invalid_argument("'" + column_name + "' is an invalid column.");
  }
  return {featurizer->second, vectors->second, categorical->metadata()->key_column_name};
}

// Does not call verifyInputColumns, since a metadata row has the columns of the metadata file and
// not those of the main table.
void TabularDatasetFactory::updateMetadata(const std::string& column_name, const MapInput& row) {
  const MetadataTarget target = metadataTarget(column_name);
  // Looked up before featurizing, so a row without the key fails with the table untouched.
  const std::string& key = util::mapAt(row, target.key_column);
  dataset::MapSampleRef sample(row);
  std::vector<VornVector> vectors = target.featurizer->featurizeSample(sample);
  // Entry 0 is the input vector. The key group's output is ignored, as the key string is read
  // straight from the row.
  target.vectors->setVector(key, std::move(vectors.at(0)));
}

void TabularDatasetFactory::updateMetadataBatch(const std::string& column_name,
                                                const MapInputBatch& rows) {
  const MetadataTarget target = metadataTarget(column_name);
  dataset::MapBatchRef batch(rows);
  // The full batch is featurized before the first vector is stored, so a failure in this step
  // changes no entry.
  std::vector<std::vector<VornVector>> outputs = target.featurizer->featurizeBatch(batch);
  std::vector<VornVector>& inputs = outputs.at(0);
  // In row order: a row without the key stops the loop, keeping the vectors
  // of the rows ahead of it.
  for (size_t i = 0; i < rows.size(); i++) {
    target.vectors->setVector(util::mapAt(rows[i], target.key_column), std::move(inputs.at(i)));
  }
}

ColumnDataTypes TabularDatasetFactory::inputDataTypes() const {
  ColumnDataTypes types;
  for (const auto& [name, type] : _data_types) {
    if (!_excluded_columns.contains(name)) {
      types.emplace(name, type);
    }
  }
  return types;
}

// Checks only for names that are not known. A column missing from the row passes, and so does an
// excluded column, because that is still in _data_types.
void TabularDatasetFactory::verifyInputColumns(const MapInput& row) const {
  for (const auto& [name, value] : row) {
    if (!_data_types.contains(name)) {
      throw std::invalid_argument("Input column name '" + name + "' not found in data_types.");
    }
  }
}

namespace {

// Writes the count, then key and value in turn, the layout loadMap reads back. Entries follow the
// order of the hash map, so equal maps need not give equal bytes.
template <class Archive, class Key, class Value>
void saveMap(Archive& archive, const std::unordered_map<Key, std::shared_ptr<Value>>& map) {
  archive(cereal::make_size_tag(static_cast<uint64_t>(map.size())));
  for (const auto& [key, value] : map) {
    archive(key, value);
  }
}

// Refuses null values: no entry of the factory's maps works without its
// object. An entry's smallest form is a 4-byte key or pointer id and the
// other's 4 bytes.
template <class Archive, class Key, class Value>
std::unordered_map<Key, std::shared_ptr<Value>> loadMap(Archive& archive, const char* what) {
  const uint64_t count = ar::loadCount(archive, 8);
  std::unordered_map<Key, std::shared_ptr<Value>> map;
  for (uint64_t i = 0; i < count; i++) {
    Key key{};
    std::shared_ptr<Value> value;
    archive(key, value);
    if (!value) {
      throw std::invalid_argument(
          std::string("Corrupt archive: the dataset factory holds a null ") + what + ".");
    }
    // If the stream repeats a key, the last entry wins.
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return map;
}

// A stored pointer may be null, and load calls both featurizers right after this check.
dataset::TabularFeaturizerPtr requireFeaturizer(dataset::TabularFeaturizerPtr featurizer) {
  return util::requireNonNull(std::move(featurizer),
                              "Corrupt archive: the dataset factory has no featurizer.");
}

}  // namespace

// The order of fields is the format: load must read them in just this sequence, and a new field
// has to be added to both. The number of label groups is not written, as load works it out.
template <ar::OutputArchive Archive>
void TabularDatasetFactory::save(Archive& archive) const {
  archive(_training_featurizer, _inference_featurizer);
  saveMap(archive, _metadata_featurizers);
  saveMap(archive, _metadata_vectors);
  saveMap(archive, _quantity_trackers);
  saveMap(archive, _item_histories);
  archive(_data_types, _excluded_columns, _options.reserved, _options.contextual_columns,
          _options.time_granularity, _options.lookahead, _options.feature_hash_range,
          _options.delimiter);
}

template <ar::InputArchive Archive>
void TabularDatasetFactory::load(Archive& archive) {
  // Everything is read and checked in local variables; members are assigned only once the last
  // check has passed. A new field should follow the same pattern, or a failed read would leave the
  // factory half changed.
  dataset::TabularFeaturizerPtr training;
  dataset::TabularFeaturizerPtr inference;
  archive(training, inference);
  training = requireFeaturizer(std::move(training));
  inference = requireFeaturizer(std::move(inference));
  // The inference featurizer holds the input group alone; the training one
  // adds the label groups after it.
  if (inference->numDatasets() != 1 || training->numDatasets() < 1) {
    throw std::invalid_argument(
        "Corrupt archive: the dataset factory's featurizers do not share one input group.");
  }
  auto metadata_featurizers =
      loadMap<Archive, std::string, dataset::TabularFeaturizer>(archive, "metadata featurizer");
  auto metadata_vectors =
      loadMap<Archive, std::string, dataset::PreprocessedVectors>(archive, "metadata table");
  auto trackers =
      loadMap<Archive, uint32_t, dataset::QuantityHistoryTracker>(archive, "quantity tracker");
  auto histories =
      loadMap<Archive, uint32_t, dataset::ItemHistoryCollection>(archive, "item history");
  ColumnDataTypes data_types;
  std::set<std::string> excluded_columns;
  TabularOptions options;
  archive(data_types, excluded_columns, options.reserved, options.contextual_columns,
          options.time_granularity, options.lookahead, options.feature_hash_range,
          options.delimiter);
  // Checked here because later code looks into these types without testing for null.
  for (const auto& [name, type] : data_types) {
    if (!type) {
      throw std::invalid_argument("Corrupt archive: the column '" + name + "' has no data type.");
    }
  }
  // Has to come before the two moves below, which empty the local pointers. With 3 datasets in
  // training and 1 in inference, there are 2 label groups.
  _num_label_groups = static_cast<uint32_t>(training->numDatasets() - inference->numDatasets());
  _training_featurizer = std::move(training);
  _inference_featurizer = std::move(inference);
  _metadata_featurizers = std::move(metadata_featurizers);
  _metadata_vectors = std::move(metadata_vectors);
  _quantity_trackers = std::move(trackers);
  _item_histories = std::move(histories);
  _data_types = std::move(data_types);
  _excluded_columns = std::move(excluded_columns);
  _options = std::move(options);
}

// The templates are defined in this source file, so the archive types that other code links
// against must be instantiated here.
KESTRIN_AR_INSTANTIATE_SAVE_LOAD(TabularDatasetFactory)

void TabularDatasetFactory::save(std::ostream& output) const {
  ar::BinaryOutputArchive archive(output);
  save(archive);
}

std::shared_ptr<TabularDatasetFactory> TabularDatasetFactory::load(std::istream& input) {
  // The default constructor is private, which rules out make_shared. If loading throws, the
  // pointer frees the unfinished factory and the caller gets none.
  std::shared_ptr<TabularDatasetFactory> factory(new TabularDatasetFactory());
  ar::BinaryInputArchive archive(input);
  factory->load(archive);
  return factory;
}

}  // namespace kestrin::automl
