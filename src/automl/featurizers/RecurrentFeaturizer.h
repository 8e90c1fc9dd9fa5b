#pragma once

#include <memory>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "automl/types/DataType.h"
#include "automl/types/SequenceDataType.h"
#include "automl/types/TabularOptions.h"
#include "data/Loader.h"
#include "data/OutputColumns.h"
#include "data/TensorConversion.h"
#include "data/columns/MapInput.h"
#include "data/state/State.h"
#include "data/transformations/Transformation.h"
#include "data/transformations/sequence/Recurrence.h"
#include "dataset/DataSource.h"
#include "dataset/ThreadSafeVocabulary.h"
#include "dataset/loaders/DatasetShuffleConfig.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::automl {

// The featurizer of a sequence target predicted one token at a time. The
// target's tokens become ids of a vocabulary in the State, and the target
// prefix, with positions, joins the input. Training unrolls every row into
// one row per step of its target; inference featurizes rows as they are,
// the caller having written the tokens predicted so far into the target.
class RecurrentFeaturizer {
 public:
  static constexpr const char* kVocabKey = "__recurrent_vocab__";

  // The target type needs max_length, then n_classes.
  RecurrentFeaturizer(const ColumnDataTypes& data_types, const std::string& target,
                      const std::shared_ptr<SequenceDataType>& target_type,
                      const TabularOptions& options);

  explicit RecurrentFeaturizer(const ar::Archive& archive);

  static std::shared_ptr<RecurrentFeaturizer> fromArchive(const ar::Archive& archive);

  // Restarts the source and loads it through the augmenting chain.
  data::LoaderPtr getDataLoader(const std::shared_ptr<dataset::DataSource>& source,
                                size_t batch_size, bool shuffle, bool verbose,
                                dataset::DatasetShuffleConfig shuffle_config);

  // Through the chain without recurrence: one row out per row in.
  data::TensorList featurizeInput(const MapInput& row);
  data::TensorList featurizeInputBatch(const MapInputBatch& rows);

  // The target vocabulary, made by the first rows featurized.
  std::shared_ptr<dataset::ThreadSafeVocabulary> vocabulary() const;

  ar::ArchivePtr toArchive() const;

  const data::TransformationPtr& augmentingTransform() const { return _augmenting_transform; }
  const data::TransformationPtr& nonAugmentingTransform() const {
    return _non_augmenting_transform;
  }
  // The recurrence step, for its vocabulary size and end-of-sequence test.
  const std::shared_ptr<data::Recurrence>& recurrenceAugmentation() const {
    return _recurrence_augmentation;
  }
  const std::vector<data::OutputColumns>& vornInputColumns() const { return _vorn_input_columns; }
  const std::vector<data::OutputColumns>& vornLabelColumns() const { return _vorn_label_columns; }
  char delimiter() const { return _delimiter; }
  const data::StatePtr& state() const { return _state; }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  RecurrentFeaturizer() = default;

  // The fields in order, the State in its own binary form; the vocabulary
  // key is not written. Reading refuses an empty transformation or State.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  data::TransformationPtr _augmenting_transform;
  data::TransformationPtr _non_augmenting_transform;
  std::shared_ptr<data::Recurrence> _recurrence_augmentation;
  std::vector<data::OutputColumns> _vorn_input_columns;
  std::vector<data::OutputColumns> _vorn_label_columns;
  char _delimiter = ',';
  data::StatePtr _state;
};

using RecurrentFeaturizerPtr = std::shared_ptr<RecurrentFeaturizer>;

}  // namespace kestrin::automl
