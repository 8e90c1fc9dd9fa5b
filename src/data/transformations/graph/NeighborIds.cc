/*
 * Looks up each row's node in the State's graph and writes its neighbour list as a row of tokens.
 * Rows vary in length with the number of neighbours, but none is left empty, because a placeholder
 * token stands in for an empty list. The graph is only read, so it must be filled first.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/graph/NeighborIds.h"

#include <cereal/types/string.hpp>

#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/state/GraphInfo.h"
#include "data/state/State.h"

namespace kestrin::data {

namespace {

const Transformation::ArchiveReaders::Registration kNeighborIdsReader(
    "nbr_ids", Transformation::ArchiveReaders::construct<NeighborIds>);

// The only token of a node without neighbours, one below the largest id.
constexpr uint32_t kNoNeighbor = 4294967294U;

}  // namespace

NeighborIds::NeighborIds(std::string node_id_column, std::string output_column)
    : _node_id_column(std::move(node_id_column)), _output_column(std::move(output_column)) {}

NeighborIds::NeighborIds(const ar::Archive& archive)
    : NeighborIds(archive.getAs<std::string>("node_id_column"),
                  archive.getAs<std::string>("output_column")) {}

ColumnMap NeighborIds::apply(ColumnMap columns, State& state) const {
  auto node_ids = columns.getValueColumn<uint32_t>(_node_id_column);
  const auto& graph = state.graph();

  // One slot per row exists before the loop, and each call fills only its own.
  std::vector<std::vector<uint32_t>> rows(columns.numRows());
  forEachRow(columns.numRows(), [&](size_t row) {
    const auto& neighbors = graph->neighbors(node_ids->value(row));
    if (neighbors.empty()) {
      rows[row].push_back(kNoNeighbor);
      return;
    }
    rows[row].reserve(neighbors.size());
    for (uint64_t neighbor : neighbors) {
      // The cast keeps the low 32 bits, so an id of 4294967301 becomes token 5.
      rows[row].push_back(static_cast<uint32_t>(neighbor));
    }
  });

  // kDim is one above the placeholder token, which keeps that token inside the column's range.
  columns.setColumn(_output_column, ArrayColumn<uint32_t>::make(std::move(rows), kDim));
  return columns;
}

ar::ArchivePtr NeighborIds::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("nbr_ids"));
  map->set("node_id_column", ar::str(_node_id_column));
  map->set("output_column", ar::str(_output_column));
  return map;
}

}  // namespace kestrin::data

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::NeighborIds, "kestrin::data::NeighborIds")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation, kestrin::data::NeighborIds)
