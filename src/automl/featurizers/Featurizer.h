#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/Archive.h"
#include "archive/Map.h"
#include "automl/featurizers/TextDatasetConfig.h"
#include "automl/types/DataType.h"
#include "automl/types/TabularOptions.h"
#include "automl/types/TemporalConfig.h"
#include "data/Loader.h"
#include "data/OutputColumns.h"
#include "data/TensorConversion.h"
#include "data/columns/MapInput.h"
#include "data/state/State.h"
#include "data/transformations/Transformation.h"
#include "data/transformations/cold_start/VariableLengthConfig.h"
#include "data/transformations/text/SpladeConfig.h"
#include "dataset/DataSource.h"
#include "dataset/loaders/DatasetShuffleConfig.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::automl {

// Turns raw rows of a column-pipeline auto-model into model tensors. It owns
// two input chains built from the same column types: the training chain,
// whose temporal trackers record every row into the shared State, and the
// inference chain, which only reads that history. The backend supplies the
// label chain and its output columns.
//
// Batches go through each chain as one column map, never row by row. Calls
// come one at a time: the training chain grows the State in place, and the
// loaders made here share it.
//
// Binary archives: the fields in order, the State in its own binary form,
// written through a shared pointer by the holder.
class Featurizer {
 public:
  // data_types is the caller's copy. A table of one text column and a
  // categorical target, with no temporal relationships, gets a text dataset.
  Featurizer(ColumnDataTypes data_types, const TemporalRelationships& temporal_relationships,
             const std::string& target, data::TransformationPtr label_transform,
             std::vector<data::OutputColumns> vorn_label_columns, const TabularOptions& options);

  // For backends that build their chains themselves.
  Featurizer(data::TransformationPtr input_transform, data::TransformationPtr const_input_transform,
             data::TransformationPtr label_transform,
             std::vector<data::OutputColumns> vorn_input_columns,
             std::vector<data::OutputColumns> vorn_label_columns, char delimiter,
             data::StatePtr state, std::optional<TextDatasetConfig> text_dataset);

  explicit Featurizer(const ar::Archive& archive);

  static std::shared_ptr<Featurizer> fromArchive(const ar::Archive& archive);

  // Through the inference chain; the target need not be there.
  data::TensorList featurizeInput(const MapInput& row);
  data::TensorList featurizeInputBatch(const MapInputBatch& rows);

  // Through the training chain (recording the rows), then the label chain:
  // (input tensors, label tensors).
  std::pair<data::TensorList, data::TensorList> featurizeTrainingBatch(const MapInputBatch& rows);

  // Every cold-start sample of one document, through the inference chain.
  // The label column is set empty, so the document need not carry it.
  data::TensorList featurizeInputColdStart(MapInput document,
                                           const std::vector<std::string>& strong_column_names,
                                           const std::vector<std::string>& weak_column_names);

  // Records rows into the temporal history as training would.
  void index(const MapInput& row);
  void indexBatch(const MapInputBatch& rows);

  // Drops every history tracker; vocabularies, MACH index and graph stay.
  void resetTemporalTrackers();

  // Whether the training chain holds a categorical tracker, searched
  // breadth-first through nested pipelines.
  bool hasTemporalTransformations() const;

  // Fails with std::runtime_error when the model is not text to categorical.
  const TextDatasetConfig& textDatasetConfig() const;

  // The rows of a CSV source (from its current position, header first)
  // through [augmentation, training chain, label chain], sharing the State.
  // A null augmentation is left out.
  data::LoaderPtr makeDataLoader(const std::shared_ptr<dataset::DataSource>& source,
                                 size_t batch_size, bool shuffle, bool verbose,
                                 dataset::DatasetShuffleConfig shuffle_config,
                                 const data::TransformationPtr& augmentation) {
    return makeDataLoader(source, batch_size, shuffle, verbose, shuffle_config, augmentation,
                          _label_transform);
  }

  // With SPLADE, the text column is first followed by its expansion tokens.
  data::LoaderPtr getDataLoader(const std::shared_ptr<dataset::DataSource>& source,
                                size_t batch_size, bool shuffle, bool verbose,
                                const std::optional<data::SpladeConfig>& splade_config,
                                dataset::DatasetShuffleConfig shuffle_config);

  // Training text for each row made from its strong and weak columns; with
  // SPLADE and any named column, the expansion of all named text joins as
  // one more strong column.
  data::LoaderPtr getColdStartDataLoader(const std::shared_ptr<dataset::DataSource>& source,
                                         const std::vector<std::string>& strong_column_names,
                                         const std::vector<std::string>& weak_column_names,
                                         const std::optional<data::SpladeConfig>& splade_config,
                                         std::optional<data::VariableLengthConfig> variable_length,
                                         bool fast_approximation, size_t batch_size, bool shuffle,
                                         bool verbose,
                                         dataset::DatasetShuffleConfig shuffle_config);

  // The augmentation writing the text column, seeded afresh from the
  // process-wide generator. Fast approximation only joins the weak, then
  // the strong columns, with nothing between them.
  data::TransformationPtr coldStartTransform(
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names, bool fast_approximation,
      const std::optional<data::VariableLengthConfig>& variable_length);

  ar::ArchivePtr toArchive() const { return toArchiveMap(); }

  // The archive as a Map, so that a derived featurizer can add its keys.
  std::shared_ptr<ar::Map> toArchiveMap() const;

  const data::TransformationPtr& inputTransform() const { return _input_transform; }
  const data::TransformationPtr& constInputTransform() const { return _const_input_transform; }
  const data::TransformationPtr& labelTransform() const { return _label_transform; }
  const std::vector<data::OutputColumns>& vornInputColumns() const { return _vorn_input_columns; }
  const std::vector<data::OutputColumns>& vornLabelColumns() const { return _vorn_label_columns; }
  char delimiter() const { return _delimiter; }
  const data::StatePtr& state() const { return _state; }
  const std::optional<TextDatasetConfig>& textDataset() const { return _text_dataset; }

 protected:
  // Only the target of binary loading.
  Featurizer() = default;

  // As above, with another label chain.
  data::LoaderPtr makeDataLoader(const std::shared_ptr<dataset::DataSource>& source,
                                 size_t batch_size, bool shuffle, bool verbose,
                                 dataset::DatasetShuffleConfig shuffle_config,
                                 const data::TransformationPtr& augmentation,
                                 const data::TransformationPtr& label_transform);

  // What getDataLoader puts before the training chain: null without SPLADE.
  data::TransformationPtr spladeAugmentation(
      const std::optional<data::SpladeConfig>& splade_config) const;

  data::TransformationPtr _input_transform;
  data::TransformationPtr _const_input_transform;
  data::TransformationPtr _label_transform;
  std::vector<data::OutputColumns> _vorn_input_columns;
  std::vector<data::OutputColumns> _vorn_label_columns;
  char _delimiter = ',';
  data::StatePtr _state;
  std::optional<TextDatasetConfig> _text_dataset;

 private:
  friend class cereal::access;

  // Reading refuses an empty transformation or State.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);
};

using FeaturizerPtr = std::shared_ptr<Featurizer>;

}  // namespace kestrin::automl
