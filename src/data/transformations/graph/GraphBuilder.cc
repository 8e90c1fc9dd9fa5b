/*
 * Fills the State's graph from a table, one node per row, and hands the table back untouched.
 * apply first collects the columns and compares their count with the graph's feature dimension,
 * then inserts the nodes. The settings are three column names, kept either as a tree of named
 * entries or through cereal's binary form.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/graph/GraphBuilder.h"

#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "data/state/GraphInfo.h"
#include "data/state/State.h"

namespace kestrin::data {

namespace {

// The key must equal the type that toArchive writes, as it ties a saved tree to this class.
const Transformation::ArchiveReaders::Registration kGraphBuilderReader(
    "graph_builder", Transformation::ArchiveReaders::construct<GraphBuilder>);

}  // namespace

GraphBuilder::GraphBuilder(std::string node_id_column, std::string neighbors_column,
                           std::vector<std::string> feature_columns)
    : _node_id_column(std::move(node_id_column)),
      _neighbors_column(std::move(neighbors_column)),
      _feature_columns(std::move(feature_columns)) {}

GraphBuilder::GraphBuilder(const ar::Archive& archive)
    : GraphBuilder(archive.getAs<std::string>("node_id_column"),
                   archive.getAs<std::string>("neighbors_column"),
                   archive.getAs<std::vector<std::string>>("feature_columns")) {}

ColumnMap GraphBuilder::apply(ColumnMap columns, State& state) const {
  std::vector<ValueColumnBasePtr<float>> features;
  for (const auto& name : _feature_columns) {
    features.push_back(columns.getValueColumn<float>(name));
  }
  auto node_ids = columns.getValueColumn<uint32_t>(_node_id_column);
  auto neighbors = columns.getArrayColumn<uint32_t>(_neighbors_column);

  const auto& graph = state.graph();
  // Checked once before the loop, so a mismatch leaves the graph as it was.
  if (graph->featureDim() != features.size()) {
    throw std::runtime_error("Graph feature dim does not match number of feature columns.");
  }

  for (size_t row = 0; row < columns.numRows(); row++) {
    std::vector<float> node_features;
    node_features.reserve(features.size());
    for (const auto& feature : features) {
      // Entry i of the vector comes from feature column i, so the order of the configured names
      // fixes the meaning of each position.
      node_features.push_back(feature->value(row));
    }
    const auto row_neighbors = neighbors->row(row);
    // Neighbour ids are 32-bit in the column and are widened to 64 bits for the graph.
    graph->insertNode(node_ids->value(row), std::move(node_features),
                      std::vector<uint64_t>(row_neighbors.begin(), row_neighbors.end()));
  }
  return columns;
}

ar::ArchivePtr GraphBuilder::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("graph_builder"));
  map->set("node_id_column", ar::str(_node_id_column));
  map->set("neighbors_column", ar::str(_neighbors_column));
  map->set("feature_columns", ar::vecStr(_feature_columns));
  return map;
}

}  // namespace kestrin::data

// cereal binds the type to the archives included above this point, so the archive header has to
// stay ahead of it.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::GraphBuilder, "kestrin::data::GraphBuilder")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation, kestrin::data::GraphBuilder)
