#pragma once

#include <string>
#include <vector>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Writes each row's node into the State's graph, in row order on the calling
// thread: its features (one decimal value column per feature) and its
// neighbour ids. A node given again replaces what it had. The columns pass
// through unchanged.
class GraphBuilder final : public Transformation {
 public:
  GraphBuilder(std::string node_id_column, std::string neighbors_column,
               std::vector<std::string> feature_columns);

  explicit GraphBuilder(const ar::Archive& archive);

  // Fails before inserting anything when the State holds no graph or the
  // graph's feature dimension differs from the number of feature columns.
  ColumnMap apply(ColumnMap columns, State& state) const final;

  ar::ArchivePtr toArchive() const final;

  // The binary body below would hide it.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive) {
    archive(_node_id_column, _neighbors_column, _feature_columns);
  }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  GraphBuilder() = default;

  std::string _node_id_column;
  std::string _neighbors_column;
  std::vector<std::string> _feature_columns;
};

}  // namespace kestrin::data
