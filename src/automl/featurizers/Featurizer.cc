/*
 * Converts raw rows into input and label tensors by running them as a column map through
 * transformation chains that share one State. Inference uses the const input chain, while training
 * and indexing use the other, followed for training by the label chain. The chains add columns to
 * the map, and the output column lists select which of them become tensors. The same members are
 * written and read in two forms, a keyed archive and a positional binary one, and each writer has
 * to agree with its reader.
 */
#include "archive/BinaryArchives.h"

#include "automl/featurizers/Featurizer.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include <deque>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "automl/featurizers/FeaturizerArchive.h"
#include "automl/featurizers/InputTransformations.h"
#include "automl/types/DataTypes.h"
#include "data/OutputColumnsBinary.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/temporal/CategoricalTemporal.h"

namespace kestrin::automl {
namespace {

// Only a table of exactly one text input and a categorical target, with no
// temporal relationships, is a text dataset.
std::optional<TextDatasetConfig> textDatasetOf(ColumnDataTypes data_types,
                                               const TemporalRelationships& relationships,
                                               const std::string& target) {
  // Two columns mean the target and one input.
  if (data_types.size() != 2 || !relationships.empty()) {
    return std::nullopt;
  }
  // The target's type must be read before the erase; after it, begin() can only be the remaining
  // input column.
  auto label = asCategorical(data_types.at(target));
  data_types.erase(target);
  auto text = asText(data_types.begin()->second);
  if (!label || !text) {
    return std::nullopt;
  }
  return TextDatasetConfig{data_types.begin()->first, target, label->delimiter()};
}

data::TransformationPtr readTransformation(const ar::Archive& archive, const std::string& key) {
  return data::Transformation::fromArchive(*archive.get(key));
}

}  // namespace

Featurizer::Featurizer(ColumnDataTypes data_types,
                       const TemporalRelationships& temporal_relationships,
                       const std::string& target, data::TransformationPtr label_transform,
                       std::vector<data::OutputColumns> vorn_label_columns,
                       const TabularOptions& options)
    : _label_transform(std::move(label_transform)),
      _vorn_label_columns(std::move(vorn_label_columns)),
      _delimiter(options.delimiter),
      _state(std::make_shared<data::State>()) {
  // Both chains come from the same arguments except the last flag. Output columns are kept from
  // the training chain alone and also used after inference, so the two chains must produce the
  // same output column names.
  InputTransform training =
      inputTransformations(data_types, target, temporal_relationships, options, true);
  _input_transform = std::move(training.transformation);
  _vorn_input_columns = std::move(training.output_columns);
  _const_input_transform =
      inputTransformations(data_types, target, temporal_relationships, options, false)
          .transformation;
  // This comes last because it moves data_types away, which both calls above still read.
  _text_dataset = textDatasetOf(std::move(data_types), temporal_relationships, target);
}

Featurizer::Featurizer(data::TransformationPtr input_transform,
                       data::TransformationPtr const_input_transform,
                       data::TransformationPtr label_transform,
                       std::vector<data::OutputColumns> vorn_input_columns,
                       std::vector<data::OutputColumns> vorn_label_columns, char delimiter,
                       data::StatePtr state, std::optional<TextDatasetConfig> text_dataset)
    : _input_transform(std::move(input_transform)),
      _const_input_transform(std::move(const_input_transform)),
      _label_transform(std::move(label_transform)),
      _vorn_input_columns(std::move(vorn_input_columns)),
      _vorn_label_columns(std::move(vorn_label_columns)),
      _delimiter(delimiter),
      _state(std::move(state)),
      _text_dataset(std::move(text_dataset)) {}

Featurizer::Featurizer(const ar::Archive& archive)
    : _input_transform(readTransformation(archive, "input_transform")),
      _const_input_transform(readTransformation(archive, "const_input_transform")),
      _label_transform(readTransformation(archive, "label_transform")),
      _vorn_input_columns(data::outputColumnsFromArchive(*archive.get("vorn_input_columns"))),
      _vorn_label_columns(data::outputColumnsFromArchive(*archive.get("vorn_label_columns"))),
      _delimiter(archive.getAs<char>("delimiter")),
      _state(data::State::fromArchive(*archive.get("state"))) {
  // toArchiveMap leaves this key out when there is no text dataset, so its absence is a normal
  // state and the member stays empty.
  if (archive.contains("text_dataset")) {
    _text_dataset = TextDatasetConfig::fromArchive(*archive.get("text_dataset"));
  }
}

std::shared_ptr<Featurizer> Featurizer::fromArchive(const ar::Archive& archive) {
  return std::make_shared<Featurizer>(archive);
}

std::shared_ptr<ar::Map> Featurizer::toArchiveMap() const {
  auto map = ar::Map::make();
  map->set("input_transform", _input_transform->toArchive());
  map->set("const_input_transform", _const_input_transform->toArchive());
  map->set("label_transform", _label_transform->toArchive());
  map->set("vorn_input_columns", data::outputColumnsToArchive(_vorn_input_columns));
  map->set("vorn_label_columns", data::outputColumnsToArchive(_vorn_label_columns));
  map->set("delimiter", ar::character(_delimiter));
  map->set("state", _state->toArchive());
  if (_text_dataset) {
    map->set("text_dataset", _text_dataset->toArchive());
  }
  return map;
}

data::TensorList Featurizer::featurizeInput(const MapInput& row) {
  data::ColumnMap columns =
      _const_input_transform->apply(data::ColumnMap::fromMapInput(row), *_state);
  return data::toSingleTensorBatch(columns, _vorn_input_columns);
}

data::TensorList Featurizer::featurizeInputBatch(const MapInputBatch& rows) {
  data::ColumnMap columns =
      _const_input_transform->apply(data::ColumnMap::fromMapInputBatch(rows), *_state);
  return data::toSingleTensorBatch(columns, _vorn_input_columns);
}

std::pair<data::TensorList, data::TensorList> Featurizer::featurizeTrainingBatch(
    const MapInputBatch& rows) {
  data::ColumnMap columns =
      _input_transform->apply(data::ColumnMap::fromMapInputBatch(rows), *_state);
  // The label chain runs on the map the input chain returned, so both tensor lists are cut from
  // the same rows.
  columns = _label_transform->apply(std::move(columns), *_state);
  return {data::toSingleTensorBatch(columns, _vorn_input_columns),
          data::toSingleTensorBatch(columns, _vorn_label_columns)};
}

data::TensorList Featurizer::featurizeInputColdStart(
    MapInput document, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names) {
  // Fast approximation is off and no variable-length configuration is given, so the samples come
  // from the default augmentation.
  auto augmentation =
      coldStartTransform(strong_column_names, weak_column_names, false, std::nullopt);
  // The document was taken by value, so the caller's row keeps its own label cell.
  document[_text_dataset->label_column] = "";
  // The augmentation may turn the one row into several, and each becomes a row of the returned
  // batch. It must run first, since it writes the text column that the inference chain reads.
  data::ColumnMap columns = augmentation->apply(data::ColumnMap::fromMapInput(document), *_state);
  columns = _const_input_transform->apply(std::move(columns), *_state);
  return data::toSingleTensorBatch(columns, _vorn_input_columns);
}

void Featurizer::index(const MapInput& row) {
  // The returned columns are dropped on purpose; the call is made for what the training chain
  // records in the State. The label chain is not run.
  _input_transform->apply(data::ColumnMap::fromMapInput(row), *_state);
}

void Featurizer::indexBatch(const MapInputBatch& rows) {
  _input_transform->apply(data::ColumnMap::fromMapInputBatch(rows), *_state);
}

void Featurizer::resetTemporalTrackers() {
  // The trackers are cleared inside the shared State, not by replacing it, so every holder of that
  // State sees the empty history.
  _state->itemHistoryTrackers().clear();
  _state->countHistoryTrackers().clear();
}

bool Featurizer::hasTemporalTransformations() const {
  // For a pipeline [A, [B, C]] the visits go pipeline, A, inner pipeline, B, C, because children
  // join at the back. Only Pipeline objects are opened, so a tracker held by another kind of
  // transformation is not found.
  std::deque<data::TransformationPtr> queue = {_input_transform};
  while (!queue.empty()) {
    data::TransformationPtr transformation = std::move(queue.front());
    queue.pop_front();
    if (std::dynamic_pointer_cast<data::CategoricalTemporal>(transformation)) {
      return true;
    }
    if (auto pipeline = std::dynamic_pointer_cast<data::Pipeline>(transformation)) {
      queue.insert(queue.end(), pipeline->transformations().begin(),
                   pipeline->transformations().end());
    }
  }
  return false;
}

const TextDatasetConfig& Featurizer::textDatasetConfig() const {
  if (!_text_dataset) {
    throw std::runtime_error(
        "This method is only supported for models with a text input and a categorical output.");
  }
  return *_text_dataset;
}

// Fields are positional, so load must mirror this order exactly, including the two column lists
// between the archive calls.
template <class Archive>
void Featurizer::save(Archive& archive) const {
  archive(_input_transform, _const_input_transform, _label_transform);
  data::saveOutputColumns(archive, _vorn_input_columns);
  data::saveOutputColumns(archive, _vorn_label_columns);
  archive(_delimiter, _state, _text_dataset);
}

template <class Archive>
void Featurizer::load(Archive& archive) {
  archive(_input_transform, _const_input_transform, _label_transform);
  _vorn_input_columns = data::loadOutputColumns(archive);
  _vorn_label_columns = data::loadOutputColumns(archive);
  archive(_delimiter, _state, _text_dataset);
  // A shared pointer can be restored as null, so these checks follow the reads and stop a
  // featurizer that would later dereference an empty chain or State.
  requireTransformation(_input_transform, "input");
  requireTransformation(_const_input_transform, "inference input");
  requireTransformation(_label_transform, "label");
  requireState(_state);
}

// The two templates are defined only in this source file, so they have to be instantiated here for
// the archives that other code uses.
KESTRIN_AR_INSTANTIATE_SAVE_LOAD(Featurizer)

}  // namespace kestrin::automl
