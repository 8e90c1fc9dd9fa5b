/*
 * Turns each row's node id into a vector summarising its neighbours, read from the State's graph.
 * apply runs normalizedNeighborSum for each row, gathers the results and attaches them as one
 * array column. The graph is only read here, so its nodes must have been inserted beforehand.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/graph/NeighborFeatures.h"

#include <cereal/types/string.hpp>

#include <stdexcept>
#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/state/GraphInfo.h"
#include "data/state/State.h"

namespace kestrin::data {

namespace {

const Transformation::ArchiveReaders::Registration kNeighborFeaturesReader(
    "nbr_features", Transformation::ArchiveReaders::construct<NeighborFeatures>);

// The sum of the neighbours' features, scaled by 1 / (sum of its entries)
// unless that sum is 0.
std::vector<float> normalizedNeighborSum(const automl::GraphInfo& graph, uint64_t node) {
  // A node the graph lacks fails before the sum is sized by the dimension.
  const auto& neighbors = graph.neighbors(node);
  // Starts at zero, so a node without neighbours yields a vector of zeros with the full dimension.
  std::vector<float> sum(graph.featureDim(), 0.0F);
  for (uint64_t neighbor : neighbors) {
    const auto& features = graph.featureVector(neighbor);
    // A longer vector would write past the end of sum. A shorter one is accepted and adds to the
    // leading entries only.
    if (features.size() > sum.size()) {
      throw std::out_of_range("The feature vector of node " + std::to_string(neighbor) +
                              " is longer than the graph's feature dimension.");
    }
    for (size_t i = 0; i < features.size(); i++) {
      sum[i] += features[i];
    }
  }
  // Added up in double to lose less to rounding. For neighbours [1, 2] and [3, 2] the sum is [4,
  // 4], the total 8 and the scale 0.125, giving [0.5, 0.5].
  double total = 0.0;
  for (float value : sum) {
    total += value;
  }
  // Narrowed before the test against 0, so a total too small for a float counts as 0 and the
  // division is skipped.
  const auto total_float = static_cast<float>(total);
  // A NaN total is not 0 either, and spreads to every entry as it would.
  if (total_float != 0.0F) {
    const float scale = 1.0F / total_float;
    for (float& value : sum) {
      value *= scale;
    }
  }
  return sum;
}

}  // namespace

NeighborFeatures::NeighborFeatures(std::string node_id_column, std::string output_column)
    : _node_id_column(std::move(node_id_column)), _output_column(std::move(output_column)) {}

NeighborFeatures::NeighborFeatures(const ar::Archive& archive)
    : NeighborFeatures(archive.getAs<std::string>("node_id_column"),
                       archive.getAs<std::string>("output_column")) {}

ColumnMap NeighborFeatures::apply(ColumnMap columns, State& state) const {
  auto node_ids = columns.getValueColumn<uint32_t>(_node_id_column);
  const auto& graph = state.graph();

  // Sized up front so that each call writes only its own slot and the result does not depend on
  // the order in which rows are handled.
  std::vector<std::vector<float>> rows(columns.numRows());
  forEachRow(columns.numRows(),
             [&](size_t row) { rows[row] = normalizedNeighborSum(*graph, node_ids->value(row)); });

  columns.setColumn(_output_column, ArrayColumn<float>::make(std::move(rows), graph->featureDim()));
  return columns;
}

ar::ArchivePtr NeighborFeatures::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("nbr_features"));
  map->set("node_id_column", ar::str(_node_id_column));
  map->set("output_column", ar::str(_output_column));
  return map;
}

}  // namespace kestrin::data

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::NeighborFeatures, "kestrin::data::NeighborFeatures")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation, kestrin::data::NeighborFeatures)
