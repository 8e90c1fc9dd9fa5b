/*
 * Builds the two transformation chains of a sequence target and runs rows through them. One helper
 * makes both chains from the same steps, so they differ only in the recurrence step: the training
 * loader takes the chain that has it, and the inference methods take the one without. Both chains
 * work on one State and look target tokens up under one vocabulary key, which is what makes an id
 * mean the same token in training and inference. The featurizer can be written to an archive map
 * or through binary save and load, and each reader has to mirror its writer.
 */
#include "archive/BinaryArchives.h"

#include "automl/featurizers/RecurrentFeaturizer.h"

#include <cereal/types/memory.hpp>

#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "automl/featurizers/ColumnNames.h"
#include "automl/featurizers/FeaturizerArchive.h"
#include "automl/featurizers/InputTransformations.h"
#include "data/OutputColumnsBinary.h"
#include "data/iterators/CsvIterator.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/sequence/OffsetPositionTransform.h"
#include "data/transformations/tabular/FeatureHash.h"
#include "data/transformations/text/StringIDLookup.h"

namespace kestrin::automl {
namespace {

// The load size given to CsvIterator, separate from the batch size given to the Loader.
constexpr size_t kRecurrentFeaturizerRowsPerLoad = 1000000;

// The target's settings every step reads.
struct SequenceTarget {
  // A reference, so the struct must not outlive the string passed to checkedTarget. The
  // constructor uses it only while its own argument is alive.
  const std::string& name;
  uint32_t max_length;
  size_t n_classes;
  char delimiter;
};

// Both settings are optional in the type, so they are tested before being dereferenced at the end.
// A target lacking both reports max_length first.
SequenceTarget checkedTarget(const std::string& name, const SequenceDataType& type) {
  if (!type.maxLength()) {
    throw std::invalid_argument("Paramter max_length must be specified for target sequence.");
  }
  if (!type.nClasses()) {
    throw std::invalid_argument(
        "For classification tasks the target categorical type must have the n_classes attribute "
        "specified. For example 'target': vorn.types.categorical(n_classes=10).");
  }
  return {name, *type.maxLength(), *type.nClasses(), type.delimiter()};
}

// One pipeline, built afresh: the other columns, the target's ids and their
// positions, the recurrence when given, and the join.
std::shared_ptr<data::Pipeline> pipeline(const ColumnDataTypes& data_types,
                                         const SequenceTarget& target,
                                         const TabularOptions& options,
                                         const std::shared_ptr<data::Recurrence>& recurrence) {
  // The helper supplies the steps and output columns of the other inputs. Its output column list
  // is extended below and then becomes the input list of the final hash.
  TransformSeries series = nonTemporalTransformations(data_types, target.name, options);
  // Source and destination are the same column, so from here on the target column holds ids in
  // place of text. Later steps that read the target by name, such as the recurrence, depend on
  // this coming first.
  series.transformations.push_back(std::make_shared<data::StringIDLookup>(
      target.name, target.name, RecurrentFeaturizer::kVocabKey, target.n_classes,
      target.delimiter));
  // The positions go to a column of their own, so the plain ids stay in the target column, where
  // the recurrence also reads them.
  series.transformations.push_back(std::make_shared<data::OffsetPositionTransform>(
      target.name, kSequentialTargetColumn, target.max_length));
  // The recurrence reads the position column and writes back to it, so it has to sit after the
  // position step and before the hash. Placed after the hash, its changes to that column would
  // never reach the model's input. A null pointer leaves the step out, which gives the inference
  // chain.
  if (recurrence) {
    series.transformations.push_back(recurrence);
  }
  series.output_columns.push_back(kSequentialTargetColumn);
  // One hash joins the other columns and the target prefix into a single indices and values pair,
  // the pair that the constructor names as the model's only input.
  series.transformations.push_back(
      std::make_shared<data::FeatureHash>(series.output_columns, kFeaturizedInputIndices,
                                          kFeaturizedInputValues, options.feature_hash_range));
  return std::make_shared<data::Pipeline>(std::move(series.transformations));
}

}  // namespace

RecurrentFeaturizer::RecurrentFeaturizer(const ColumnDataTypes& data_types,
                                         const std::string& target,
                                         const std::shared_ptr<SequenceDataType>& target_type,
                                         const TabularOptions& options)
    : _vorn_input_columns({data::OutputColumns(kFeaturizedInputIndices, kFeaturizedInputValues)}),
      _vorn_label_columns({data::OutputColumns(kLabelsColumn)}),
      _delimiter(options.delimiter),
      _state(std::make_shared<data::State>()) {
  // Dereferences target_type without a test, so the caller must pass a non-null pointer. A missing
  // setting throws here, before either chain is built.
  const SequenceTarget sequence = checkedTarget(target, *target_type);
  // The same object is kept as a member and placed in the augmenting chain, so what callers ask of
  // the member is answered by the very step that training runs.
  _recurrence_augmentation =
      std::make_shared<data::Recurrence>(kSequentialTargetColumn, target, kSequentialTargetColumn,
                                         kLabelsColumn, sequence.n_classes, sequence.max_length);
  _augmenting_transform = pipeline(data_types, sequence, options, _recurrence_augmentation);
  _non_augmenting_transform = pipeline(data_types, sequence, options, nullptr);
}

// The recurrence is read from its own key, so here the member and the step inside the augmenting
// chain are separate objects, unlike after the constructor above. Changing one at run time would
// not change the other.
RecurrentFeaturizer::RecurrentFeaturizer(const ar::Archive& archive)
    : _augmenting_transform(
          data::Transformation::fromArchive(*archive.get("augmenting_transform"))),
      _non_augmenting_transform(
          data::Transformation::fromArchive(*archive.get("non_augmenting_transform"))),
      _recurrence_augmentation(
          std::make_shared<data::Recurrence>(*archive.get("recurrence_augmentation"))),
      _vorn_input_columns(data::outputColumnsFromArchive(*archive.get("vorn_input_columns"))),
      _vorn_label_columns(data::outputColumnsFromArchive(*archive.get("vorn_label_columns"))),
      _delimiter(archive.getAs<char>("delimiter")),
      _state(data::State::fromArchive(*archive.get("state"))) {}

std::shared_ptr<RecurrentFeaturizer> RecurrentFeaturizer::fromArchive(const ar::Archive& archive) {
  return std::make_shared<RecurrentFeaturizer>(archive);
}

// The keys must match those the archive constructor reads, so a renamed or added key has to change
// in both places.
ar::ArchivePtr RecurrentFeaturizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("augmenting_transform", _augmenting_transform->toArchive());
  map->set("non_augmenting_transform", _non_augmenting_transform->toArchive());
  map->set("recurrence_augmentation", _recurrence_augmentation->toArchive());
  map->set("vorn_input_columns", data::outputColumnsToArchive(_vorn_input_columns));
  map->set("vorn_label_columns", data::outputColumnsToArchive(_vorn_label_columns));
  map->set("delimiter", ar::character(_delimiter));
  map->set("state", _state->toArchive());
  return map;
}

data::LoaderPtr RecurrentFeaturizer::getDataLoader(
    const std::shared_ptr<dataset::DataSource>& source, size_t batch_size, bool shuffle,
    bool verbose, dataset::DatasetShuffleConfig shuffle_config) {
  // The source may already have been read, for example in an earlier epoch. Without the restart
  // the loader would begin wherever that reading stopped.
  source->restart();
  return std::make_shared<data::Loader>(
      std::make_shared<data::CsvIterator>(source, _delimiter, kRecurrentFeaturizerRowsPerLoad),
      _augmenting_transform, _state, _vorn_input_columns, _vorn_label_columns, batch_size, shuffle,
      verbose, shuffle_config.min_vecs_in_buffer, shuffle_config.seed);
}

// The row comes as a map of column values, so the CSV delimiter plays no part. The State is the
// one training uses, so tokens get the ids of the same vocabulary.
data::TensorList RecurrentFeaturizer::featurizeInput(const MapInput& row) {
  return data::toSingleTensorBatch(
      _non_augmenting_transform->apply(data::ColumnMap::fromMapInput(row), *_state),
      _vorn_input_columns);
}

data::TensorList RecurrentFeaturizer::featurizeInputBatch(const MapInputBatch& rows) {
  return data::toSingleTensorBatch(
      _non_augmenting_transform->apply(data::ColumnMap::fromMapInputBatch(rows), *_state),
      _vorn_input_columns);
}

// Uses the key that the lookup step was built with, so this is the vocabulary behind the target
// ids of both chains.
std::shared_ptr<dataset::ThreadSafeVocabulary> RecurrentFeaturizer::vocabulary() const {
  return _state->getVocab(kVocabKey);
}

// The binary form carries no field names, so the order of writes here is the format and load must
// read in the same order.
template <class Archive>
void RecurrentFeaturizer::save(Archive& archive) const {
  archive(_augmenting_transform, _non_augmenting_transform, _recurrence_augmentation);
  data::saveOutputColumns(archive, _vorn_input_columns);
  data::saveOutputColumns(archive, _vorn_label_columns);
  archive(_delimiter, _state);
}

template <class Archive>
void RecurrentFeaturizer::load(Archive& archive) {
  archive(_augmenting_transform, _non_augmenting_transform, _recurrence_augmentation);
  _vorn_input_columns = data::loadOutputColumns(archive);
  _vorn_label_columns = data::loadOutputColumns(archive);
  archive(_delimiter, _state);
  // A shared pointer can be read back as null, and the featurizing methods dereference these
  // fields without a test. Checking here makes a bad archive fail on loading and not at first use.
  requireTransformation(_augmenting_transform, "augmenting");
  requireTransformation(_non_augmenting_transform, "non-augmenting");
  requireTransformation(_recurrence_augmentation, "recurrence");
  requireState(_state);
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(RecurrentFeaturizer)

}  // namespace kestrin::automl
