/*
 * Builds and runs three chains around one graph kept in the State: the graph builder writes nodes
 * into it, the input chain looks neighbours up in it, and the label chain casts the target. The
 * constructor derives all three from the column types and starts with a graph that has no nodes
 * from any source. getDataLoader fills the graph before it loads, whereas the featurizeInput calls
 * rely on an earlier index call. Both stored forms, the archive tree and the binary one, carry the
 * chains together with the State.
 */
#include "archive/BinaryArchives.h"

#include "automl/featurizers/GraphFeaturizer.h"

#include <cereal/types/memory.hpp>

#include <optional>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "automl/featurizers/ColumnNames.h"
#include "automl/featurizers/FeaturizerArchive.h"
#include "automl/featurizers/InputTransformations.h"
#include "automl/types/DataTypes.h"
#include "data/OutputColumnsBinary.h"
#include "data/iterators/CsvIterator.h"
#include "data/state/GraphInfo.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/casts/CastToArray.h"
#include "data/transformations/casts/CastToValue.h"
#include "data/transformations/graph/GraphBuilder.h"
#include "data/transformations/graph/NeighborFeatures.h"
#include "data/transformations/graph/NeighborIds.h"
#include "data/transformations/tabular/FeatureHash.h"

namespace kestrin::automl {
namespace {

// Fixed: the options' feature-hash range is not consulted.
constexpr uint64_t kFeatureHashDim = 100000;
// Shared by the indexing pass and the loading pass.
constexpr size_t kGraphFeaturizerRowsPerLoad = 1000000;
// A neighbours cell such as "4 7 9" therefore holds three ids.
constexpr char kNeighborSeparator = ' ';

// The one column whose type `is` matches, in key order.
template <class Test>
std::string singleColumn(const ColumnDataTypes& data_types, Test is, const char* missing,
                         const char* repeated) {
  std::optional<std::string> found;
  for (const auto& [name, type] : data_types) {
    if (is(type)) {
      // Stops at the second match: with matching columns "a" and "b", "a" is stored and "b"
      // throws.
      if (found) {
        throw std::invalid_argument(repeated);
      }
      found = name;
    }
  }
  if (!found) {
    throw std::invalid_argument(missing);
  }
  return *found;
}

// Input and output share the name, so later steps find the numeric id under the column's own name.
// No dimension is passed, because the number of nodes is not known when the chain is built.
data::TransformationPtr nodeIdCast(const std::string& node_id) {
  return std::make_shared<data::CastToValue<uint32_t>>(node_id, node_id, std::nullopt);
}

}  // namespace

std::string GraphFeaturizer::nodeIdColumn(const ColumnDataTypes& data_types) {
  return singleColumn(
      data_types, [](const DataTypePtr& type) { return asNodeID(type) != nullptr; },
      "NodeID column is required for GNN.", "Only a single node ID column is allowed in GNN.");
}

std::string GraphFeaturizer::neighborsColumn(const ColumnDataTypes& data_types) {
  return singleColumn(
      data_types, [](const DataTypePtr& type) { return asNeighbors(type) != nullptr; },
      "Neighbors column is required for GNN.", "Only a single neighbors column is allowed in GNN.");
}

// The input chain and the graph builder both start from raw rows and cast the node id separately,
// because they run in different passes over the data.
GraphFeaturizer::GraphFeaturizer(const ColumnDataTypes& data_types, const std::string& target,
                                 uint32_t n_target_classes, const TabularOptions& options)
    : _delimiter(options.delimiter) {
  // This also checks the target and the reserved names before anything else is built. It has no
  // branch for node id or neighbours columns, so their steps are added below.
  TransformSeries series = nonTemporalTransformations(data_types, target, options);
  const std::string node_id = nodeIdColumn(data_types);
  // Has to precede the two neighbour steps, which look the node up by its numeric id.
  series.transformations.push_back(nodeIdCast(node_id));
  series.transformations.push_back(
      std::make_shared<data::NeighborIds>(node_id, kGraphNeighborIdsColumn));
  series.transformations.push_back(
      std::make_shared<data::NeighborFeatures>(node_id, kGraphNeighborFeaturesColumn));
  // Adding the name here makes the hash below fold the neighbour features in with the row's own.
  // The neighbour ids are left out on purpose, since they reach the model as a separate input.
  series.output_columns.push_back(kGraphNeighborFeaturesColumn);
  // Comes last, because it reads each column gathered in output_columns.
  series.transformations.push_back(std::make_shared<data::FeatureHash>(
      series.output_columns, kFeaturizedInputIndices, kFeaturizedInputValues, kFeatureHashDim));
  _input_transform = std::make_shared<data::Pipeline>(std::move(series.transformations));
  _vorn_input_columns = {data::OutputColumns(kFeaturizedInputIndices, kFeaturizedInputValues),
                         data::OutputColumns(kGraphNeighborIdsColumn)};

  // The class count is the label's dimension: with 5 classes the labels run from 0 to 4.
  _label_transform =
      std::make_shared<data::CastToValue<uint32_t>>(target, kLabelsColumn, n_target_classes);
  _vorn_label_columns = {data::OutputColumns(kLabelsColumn)};

  std::vector<data::TransformationPtr> builder;
  std::vector<std::string> feature_columns;
  // The names are collected in key order, so "age" comes before "score" in the list handed to the
  // graph builder.
  for (const auto& [name, type] : data_types) {
    if (asNumerical(type)) {
      builder.push_back(std::make_shared<data::CastToValue<float>>(name, name));
      feature_columns.push_back(name);
    }
  }
  builder.push_back(nodeIdCast(node_id));
  const std::string neighbors = neighborsColumn(data_types);
  builder.push_back(std::make_shared<data::CastToArray<uint32_t>>(
      neighbors, neighbors, kNeighborSeparator, std::nullopt));
  // Read before the list is moved into the builder, as a moved-from vector no longer has a
  // dependable size. The graph created below needs this count to agree with the features stored
  // for a node.
  const size_t feature_dim = feature_columns.size();
  builder.push_back(
      std::make_shared<data::GraphBuilder>(node_id, neighbors, std::move(feature_columns)));
  _graph_builder = std::make_shared<data::Pipeline>(std::move(builder));
  _state = std::make_shared<data::State>(std::make_shared<GraphInfo>(feature_dim));
}

// Reads the keys that toArchive writes, so a key changed in one has to change in the other.
GraphFeaturizer::GraphFeaturizer(const ar::Archive& archive)
    : _input_transform(data::Transformation::fromArchive(*archive.get("input_transform"))),
      _label_transform(data::Transformation::fromArchive(*archive.get("label_transform"))),
      _graph_builder(data::Transformation::fromArchive(*archive.get("graph_builder"))),
      _vorn_input_columns(data::outputColumnsFromArchive(*archive.get("vorn_input_columns"))),
      _vorn_label_columns(data::outputColumnsFromArchive(*archive.get("vorn_label_columns"))),
      _delimiter(archive.getAs<char>("delimiter")),
      _state(data::State::fromArchive(*archive.get("state"))) {}

std::shared_ptr<GraphFeaturizer> GraphFeaturizer::fromArchive(const ar::Archive& archive) {
  return std::make_shared<GraphFeaturizer>(archive);
}

ar::ArchivePtr GraphFeaturizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("input_transform", _input_transform->toArchive());
  map->set("label_transform", _label_transform->toArchive());
  map->set("graph_builder", _graph_builder->toArchive());
  map->set("vorn_input_columns", data::outputColumnsToArchive(_vorn_input_columns));
  map->set("vorn_label_columns", data::outputColumnsToArchive(_vorn_label_columns));
  map->set("delimiter", ar::character(_delimiter));
  map->set("state", _state->toArchive());
  return map;
}

void GraphFeaturizer::index(const std::shared_ptr<dataset::DataSource>& source) {
  data::CsvIterator rows(source, _delimiter, kGraphFeaturizerRowsPerLoad);
  // The columns returned by apply are dropped; what counts is what the builder leaves in the
  // State.
  while (auto chunk = rows.next()) {
    _graph_builder->apply(std::move(*chunk), *_state);
  }
}

data::LoaderPtr GraphFeaturizer::getDataLoader(const std::shared_ptr<dataset::DataSource>& source,
                                               size_t batch_size, bool shuffle, bool verbose,
                                               size_t shuffle_buffer_size, uint32_t shuffle_seed) {
  // The whole source is indexed before loading, because a row may name a neighbour that appears
  // further down. Indexing reads the source to its end, so without the restart the loader would
  // find no rows.
  index(source);
  source->restart();
  return std::make_shared<data::Loader>(
      std::make_shared<data::CsvIterator>(source, _delimiter, kGraphFeaturizerRowsPerLoad),
      std::make_shared<data::Pipeline>(
          std::vector<data::TransformationPtr>{_input_transform, _label_transform}),
      _state, _vorn_input_columns, _vorn_label_columns, batch_size, shuffle, verbose,
      shuffle_buffer_size, shuffle_seed);
}

// Runs the input chain without the label chain, so the row needs no target.
data::TensorList GraphFeaturizer::featurizeInput(const MapInput& row) {
  return data::toSingleTensorBatch(
      _input_transform->apply(data::ColumnMap::fromMapInput(row), *_state), _vorn_input_columns);
}

data::TensorList GraphFeaturizer::featurizeInputBatch(const MapInputBatch& rows) {
  return data::toSingleTensorBatch(
      _input_transform->apply(data::ColumnMap::fromMapInputBatch(rows), *_state),
      _vorn_input_columns);
}

// The binary form has no field names, so load must read in exactly this order.
template <class Archive>
void GraphFeaturizer::save(Archive& archive) const {
  archive(_input_transform, _label_transform, _graph_builder);
  data::saveOutputColumns(archive, _vorn_input_columns);
  data::saveOutputColumns(archive, _vorn_label_columns);
  archive(_delimiter, _state);
}

template <class Archive>
void GraphFeaturizer::load(Archive& archive) {
  archive(_input_transform, _label_transform, _graph_builder);
  _vorn_input_columns = data::loadOutputColumns(archive);
  _vorn_label_columns = data::loadOutputColumns(archive);
  archive(_delimiter, _state);
  // An empty shared pointer can be stored and read back without an error, so it is refused here
  // instead of crashing later in apply or toArchive.
  requireTransformation(_input_transform, "input");
  requireTransformation(_label_transform, "label");
  requireTransformation(_graph_builder, "graph builder");
  requireState(_state);
}

// The bodies of save and load are visible in this source alone, so they must be instantiated here.
KESTRIN_AR_INSTANTIATE_SAVE_LOAD(GraphFeaturizer)

}  // namespace kestrin::automl
