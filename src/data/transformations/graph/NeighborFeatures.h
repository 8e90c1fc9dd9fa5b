#pragma once

#include <string>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Writes, for each row's node, the sum of its stored neighbours' feature
// vectors scaled to sum to 1 (left as it is when the entries sum to 0), as a
// decimal array column of the graph's feature dimension.
class NeighborFeatures final : public Transformation {
 public:
  NeighborFeatures(std::string node_id_column, std::string output_column);

  explicit NeighborFeatures(const ar::Archive& archive);

  // Fails when the State holds no graph, and with automl::GraphConstructionError
  // for a node (or neighbour) the graph does not hold.
  ColumnMap apply(ColumnMap columns, State& state) const final;

  ar::ArchivePtr toArchive() const final;

  const std::string& outputColumn() const { return _output_column; }

  // The binary body below would hide it.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive) {
    archive(_node_id_column, _output_column);
  }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  NeighborFeatures() = default;

  std::string _node_id_column;
  std::string _output_column;
};

}  // namespace kestrin::data
