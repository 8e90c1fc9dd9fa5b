#pragma once

#include <cstdint>
#include <string>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Writes the stored neighbour ids of each row's node, each cut to its low 32
// bits, as a token column of dimension 4294967295; a node whose list is empty
// gets the single token 4294967294.
class NeighborIds final : public Transformation {
 public:
  static constexpr uint64_t kDim = 4294967295U;

  NeighborIds(std::string node_id_column, std::string output_column);

  explicit NeighborIds(const ar::Archive& archive);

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
  NeighborIds() = default;

  std::string _node_id_column;
  std::string _output_column;
};

}  // namespace kestrin::data
