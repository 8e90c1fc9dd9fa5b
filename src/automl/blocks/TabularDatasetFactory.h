#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/ArchiveConcepts.h"
#include "automl/blocks/TemporalBlocks.h"
#include "automl/types/CategoricalDataType.h"
#include "automl/types/DataType.h"
#include "automl/types/TabularOptions.h"
#include "automl/types/TemporalConfig.h"
#include "data/columns/MapInput.h"
#include "dataset/DataSource.h"
#include "dataset/blocks/BlockGroup.h"
#include "dataset/featurizers/TabularFeaturizer.h"
#include "dataset/loaders/DatasetLoader.h"
#include "dataset/loaders/DatasetShuffleConfig.h"
#include "dataset/vectors/PreprocessedVectors.h"
#include "engine/Model.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::automl {

// Turns an auto-model's table description into two block featurizers over
// CSV rows and Python-style map rows: the training one (inputs, then the
// label groups; its history blocks record every row) and the inference one
// (inputs only; its history blocks read the same histories without
// recording). It owns the history state both share and the metadata vectors
// of categorical columns.
//
// Called from one thread at a time; the featurizers parallelise over rows
// unless history blocks need the rows in order.
class TabularDatasetFactory {
 public:
  // Builds the metadata vectors (reading every metadata file), the temporal
  // configurations and both featurizers, in that order.
  TabularDatasetFactory(ColumnDataTypes data_types,
                        const UserTemporalRelationships& temporal_tracking_relationships,
                        const std::vector<dataset::BlockGroup>& label_groups,
                        std::set<std::string> excluded_columns, const TabularOptions& options,
                        bool force_parallel);

  // Over the training featurizer: CSV rows of the source with the options'
  // delimiter. Without a shuffle configuration, 64000 buffered rows and a
  // drawn seed.
  std::unique_ptr<dataset::DatasetLoader> makeDatasetLoader(
      std::shared_ptr<dataset::DataSource> data_source, bool shuffle,
      std::optional<dataset::DatasetShuffleConfig> shuffle_config = std::nullopt);

  // Over the inference featurizer, never shuffled.
  std::unique_ptr<dataset::DatasetLoader> makeLabellessDatasetLoader(
      std::shared_ptr<dataset::DataSource> data_source);

  // The input tensor of the rows, through the inference featurizer.
  vorn::TensorList featurizeMapBatch(const MapInputBatch& rows);

  // The input and label tensors of the rows, through the training featurizer.
  std::pair<vorn::TensorList, vorn::TensorList> featurizeTrainingBatch(const MapInputBatch& rows);

  // Featurizes metadata rows of the column again and stores their vectors
  // under their keys, where every block over the column sees them. A batch
  // stores its rows in order: a row without the key fails with out_of_range
  // after the rows ahead of it are stored.
  void updateMetadata(const std::string& column_name, const MapInput& row);
  void updateMetadataBatch(const std::string& column_name, const MapInputBatch& rows);

  // Featurizes the column's metadata file into one vector per key (the key
  // column itself not featurized; a later row of a key wins), keeping the
  // featurizer in metadata_featurizers. The constructor runs it for every
  // categorical column with a metadata configuration.
  dataset::PreprocessedVectorsPtr buildMetadataVectors(const std::string& column_name,
                                                       const CategoricalDataType& type);

  // data_types without the excluded columns.
  ColumnDataTypes inputDataTypes() const;

  // Refuses the first column name of the row that is not in data_types.
  void verifyInputColumns(const MapInput& row) const;

  const dataset::TabularFeaturizerPtr& trainingFeaturizer() const { return _training_featurizer; }
  const dataset::TabularFeaturizerPtr& inferenceFeaturizer() const { return _inference_featurizer; }
  const std::unordered_map<std::string, dataset::TabularFeaturizerPtr>& metadataFeaturizers()
      const {
    return _metadata_featurizers;
  }
  const MetadataVectors& metadataVectors() const { return _metadata_vectors; }
  const QuantityTrackers& quantityTrackers() const { return _quantity_trackers; }
  const ItemHistories& itemHistories() const { return _item_histories; }
  const ColumnDataTypes& dataTypes() const { return _data_types; }
  const std::set<std::string>& excludedColumns() const { return _excluded_columns; }
  uint32_t numLabelGroups() const { return _num_label_groups; }
  const TabularOptions& options() const { return _options; }

  // The binary body: both featurizers, the metadata featurizers and vectors,
  // the trackers and collections (every map as a count and its entries),
  // the column types, the excluded columns and the options field by field.
  // Shared objects come back shared. Reading takes the number of label
  // groups from the two featurizers, and leaves the factory unchanged when
  // it fails.
  template <ar::OutputArchive Archive>
  void save(Archive& archive) const;
  template <ar::InputArchive Archive>
  void load(Archive& archive);

  void save(std::ostream& output) const;
  static std::shared_ptr<TabularDatasetFactory> load(std::istream& input);

 private:
  friend class cereal::access;

  // The state of a factory about to be read.
  TabularDatasetFactory() = default;

  dataset::TabularFeaturizerPtr makeFeaturizer(const TemporalRelationships& temporal_configs,
                                               bool should_update_history,
                                               const std::vector<dataset::BlockGroup>& label_groups,
                                               bool parallel);

  // The column's metadata featurizer, vectors and key column; refuses a
  // column without metadata.
  struct MetadataTarget {
    dataset::TabularFeaturizerPtr featurizer;
    dataset::PreprocessedVectorsPtr vectors;
    const std::string& key_column;
  };
  MetadataTarget metadataTarget(const std::string& column_name) const;

  dataset::TabularFeaturizerPtr _training_featurizer;
  dataset::TabularFeaturizerPtr _inference_featurizer;
  std::unordered_map<std::string, dataset::TabularFeaturizerPtr> _metadata_featurizers;
  MetadataVectors _metadata_vectors;
  QuantityTrackers _quantity_trackers;
  ItemHistories _item_histories;
  ColumnDataTypes _data_types;
  std::set<std::string> _excluded_columns;
  uint32_t _num_label_groups = 0;
  TabularOptions _options;
};

using TabularDatasetFactoryPtr = std::shared_ptr<TabularDatasetFactory>;

}  // namespace kestrin::automl
