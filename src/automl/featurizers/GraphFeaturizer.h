#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "automl/types/DataType.h"
#include "automl/types/TabularOptions.h"
#include "data/Loader.h"
#include "data/OutputColumns.h"
#include "data/TensorConversion.h"
#include "data/columns/MapInput.h"
#include "data/state/State.h"
#include "data/transformations/Transformation.h"
#include "dataset/DataSource.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::automl {

// The featurizer of node classification. Each row is one node: a node id,
// its neighbours' ids, numerical features and other columns. The graph
// builder stores every node of a source in the State's graph; a row's input
// is then its own column features, the sum of its neighbours' features
// scaled to total one, and its neighbours' ids, read from that graph. So a
// node to be featurized, and its neighbours, must have been indexed first.
class GraphFeaturizer {
 public:
  // The graph gets one feature per numerical column, the target's included.
  GraphFeaturizer(const ColumnDataTypes& data_types, const std::string& target,
                  uint32_t n_target_classes, const TabularOptions& options);

  explicit GraphFeaturizer(const ar::Archive& archive);

  static std::shared_ptr<GraphFeaturizer> fromArchive(const ar::Archive& archive);

  // Indexes the source, restarts it and loads it through the input and
  // label chains, so every node it names is in the graph first.
  data::LoaderPtr getDataLoader(const std::shared_ptr<dataset::DataSource>& source,
                                size_t batch_size, bool shuffle, bool verbose,
                                size_t shuffle_buffer_size, uint32_t shuffle_seed);

  // Stores every row of the source, from its current position, in the graph.
  void index(const std::shared_ptr<dataset::DataSource>& source);

  // Reads the graph, never changes it.
  data::TensorList featurizeInput(const MapInput& row);
  data::TensorList featurizeInputBatch(const MapInputBatch& rows);

  ar::ArchivePtr toArchive() const;

  // The one column of that type, in key order; none or a second one fails.
  static std::string nodeIdColumn(const ColumnDataTypes& data_types);
  static std::string neighborsColumn(const ColumnDataTypes& data_types);

  const data::TransformationPtr& inputTransform() const { return _input_transform; }
  const data::TransformationPtr& labelTransform() const { return _label_transform; }
  const data::TransformationPtr& graphBuilder() const { return _graph_builder; }
  const std::vector<data::OutputColumns>& vornInputColumns() const { return _vorn_input_columns; }
  const std::vector<data::OutputColumns>& vornLabelColumns() const { return _vorn_label_columns; }
  char delimiter() const { return _delimiter; }
  const data::StatePtr& state() const { return _state; }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  GraphFeaturizer() = default;

  // The fields in order, the State in its own binary form. Reading refuses
  // an empty transformation or State.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  data::TransformationPtr _input_transform;
  data::TransformationPtr _label_transform;
  data::TransformationPtr _graph_builder;
  std::vector<data::OutputColumns> _vorn_input_columns;
  std::vector<data::OutputColumns> _vorn_label_columns;
  char _delimiter = ',';
  data::StatePtr _state;
};

using GraphFeaturizerPtr = std::shared_ptr<GraphFeaturizer>;

}  // namespace kestrin::automl
