/*
 * Checks the featurizer for graph models on a table of three nodes. Its graph builder chain turns
 * indexed rows into neighbour lists and numerical features kept in the State's graph, and its
 * input chain then looks nodes up there, so a node has to be indexed before it can be featurized.
 * The tests cover the steps of both chains, the demands on the columns, a data loader that indexes
 * by itself, and saving in archive and binary form.
 */
#include "automl/featurizers/GraphFeaturizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/Serialization.h"
#include "automl/featurizers/ChainSteps.h"
#include "automl/featurizers/FeaturizerTesting.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/TensorRows.h"
#include "common/VectorDataSource.h"
#include "data/state/GraphConstructionError.h"
#include "data/state/GraphInfo.h"

namespace kestrin::automl {
namespace {

using testing::expectError;
using testing::tensorIds;

DataTypePtr numerical() {
  return std::make_shared<NumericalDataType>(std::pair<double, double>{0, 10});
}

ColumnDataTypes graphTable() {
  return {{"node", std::make_shared<NodeIDDataType>()},
          {"nbrs", std::make_shared<NeighborsDataType>()},
          {"x", numerical()},
          {"y", numerical()},
          {"label", testing::categoricalType()}};
}

std::shared_ptr<testing::VectorDataSource> graphRows() {
  // Node 1 lists its neighbours with two spaces between them and node 3 lists none, which covers
  // the edge cases of splitting that cell.
  return std::make_shared<testing::VectorDataSource>(
      std::vector<std::string>{"node,nbrs,x,y,label", "1,2  3,1,2,0", "2,1,3,4,1", "3,,5,6,0"});
}

GraphFeaturizer graphFeaturizer(ColumnDataTypes data_types = graphTable()) {
  return GraphFeaturizer(data_types, "label", 2, TabularOptions{});
}

// The reference points into the graph held by the featurizer's state, so use it while that
// featurizer is alive.
const GraphInfo& graphOf(const GraphFeaturizer& featurizer) { return *featurizer.state()->graph(); }

TEST(GraphFeaturizerTest, ChainsAndInputs) {
  GraphFeaturizer featurizer = graphFeaturizer();
  EXPECT_EQ(graphOf(featurizer).featureDim(), 2);
  auto types = testing::stepTypes(featurizer.inputTransform());
  ASSERT_GE(types.size(), 4);
  // Just the end of the chain is pinned down: the graph lookups come after the per-column steps
  // and feed the closing hash.
  EXPECT_EQ(
      std::vector<std::string>(types.end() - 4, types.end()),
      (std::vector<std::string>{"cast_to_value_u32", "nbr_ids", "nbr_features", "feature_hash"}));
  auto hash = testing::chainSteps(featurizer.inputTransform()).back()->toArchive();
  EXPECT_EQ(hash->getAs<uint64_t>("hash_range"), 100000);
  EXPECT_EQ(hash->getAs<std::vector<std::string>>("input_columns"),
            (std::vector<std::string>{kTabularColumns, kGraphNeighborFeaturesColumn}));
  EXPECT_EQ(testing::stepTypes(featurizer.graphBuilder()),
            (std::vector<std::string>{"cast_to_value_f32", "cast_to_value_f32", "cast_to_value_u32",
                                      "cast_to_array_u32", "graph_builder"}));

  featurizer.index(graphRows());
  // The row's own 'nbrs' cell is empty, yet the second tensor holds 2 and 3, because neighbours
  // come from the indexed graph.
  auto tensors = featurizer.featurizeInput({{"node", "1"}, {"nbrs", ""}, {"x", "1"}, {"y", "2"}});
  ASSERT_EQ(tensors.size(), 2);
  EXPECT_EQ(tensors[0]->dim(), 100000);
  EXPECT_EQ(tensorIds(*tensors[1]), (std::vector<std::vector<uint32_t>>{{2, 3}}));

  // A graph without numerical columns is allowed: nodes keep a feature vector, but of length 0.
  ColumnDataTypes no_numbers = graphTable();
  no_numbers.erase("x");
  no_numbers.erase("y");
  GraphFeaturizer bare = graphFeaturizer(no_numbers);
  EXPECT_EQ(graphOf(bare).featureDim(), 0);
  bare.index(graphRows());
  EXPECT_TRUE(graphOf(bare).featureVector(1).empty());
}

TEST(GraphFeaturizerTest, NeedsOneNodeIdAndOneNeighborsColumn) {
  auto with = [](const std::string& name, DataTypePtr type) {
    ColumnDataTypes data_types = graphTable();
    data_types[name] = std::move(type);
    return data_types;
  };
  auto without = [](const std::string& name) {
    ColumnDataTypes data_types = graphTable();
    data_types.erase(name);
    return data_types;
  };
  // Both special columns must occur exactly once, so each is tried absent and doubled; the last
  // case drops the target.
  const std::vector<std::pair<ColumnDataTypes, std::string>> cases = {
      {without("nbrs"), "Neighbors column is required for GNN."},
      {with("nbrs2", std::make_shared<NeighborsDataType>()),
       "Only a single neighbors column is allowed in GNN."},
      {without("node"), "NodeID column is required for GNN."},
      {with("node2", std::make_shared<NodeIDDataType>()),
       "Only a single node ID column is allowed in GNN."},
      {without("label"), "Target column was not specified in data_types."},
  };
  for (const auto& [data_types, message] : cases) {
    expectError<std::invalid_argument>([&] { graphFeaturizer(data_types); }, message);
  }
}

TEST(GraphFeaturizerTest, IndexingStoresNeighboursAsGiven) {
  GraphFeaturizer featurizer = graphFeaturizer();
  featurizer.index(graphRows());
  EXPECT_EQ(graphOf(featurizer).neighbors(1), (std::vector<uint64_t>{2, 3}));
  // Node 3 was indexed with an empty list, which is a valid answer; node 9 below was never indexed
  // and throws.
  EXPECT_TRUE(graphOf(featurizer).neighbors(3).empty());
  // Stored as the raw x and y cells, not scaled to the column's range.
  EXPECT_EQ(graphOf(featurizer).featureVector(2), (std::vector<float>{3, 4}));
  try {
    featurizer.featurizeInput({{"node", "9"}, {"x", "1"}, {"y", "1"}, {"nbrs", ""}});
    ADD_FAILURE() << "nothing thrown";
  } catch (const GraphConstructionError& error) {
    EXPECT_NE(std::string(error.what()).find("No neighbors vector currently stored for node 9"),
              std::string::npos);
  }
}

TEST(GraphFeaturizerTest, LoaderIndexesItsSourceFirst) {
  GraphFeaturizer featurizer = graphFeaturizer();
  auto source = graphRows();
  // Indexing reads the source to its end, so the loader must start again.
  auto loader = featurizer.getDataLoader(source, 10, false, false, 10, 1);
  // The test makes no index call of its own, so node 3 is known because getDataLoader read the
  // source.
  EXPECT_NO_THROW(graphOf(featurizer).neighbors(3));
  auto batches = loader->all();
  ASSERT_EQ(batches.first.size(), 1);
  EXPECT_EQ(batches.first[0][0]->batchSize(), 3);
  EXPECT_EQ(tensorIds(*batches.second[0][0]), (std::vector<std::vector<uint32_t>>{{0}, {1}, {0}}));
  // Node 3 has no neighbours but still gets its row in the neighbour tensor, so the batch size
  // stays 2.
  EXPECT_EQ(featurizer
                .featurizeInputBatch({{{"node", "2"}, {"x", "1"}, {"y", "1"}, {"nbrs", ""}},
                                      {{"node", "3"}, {"x", "1"}, {"y", "1"}, {"nbrs", ""}}})
                .at(1)
                ->batchSize(),
            2);
}

TEST(GraphFeaturizerTest, BothFormsKeepTheGraph) {
  auto featurizer = std::make_shared<GraphFeaturizer>(graphFeaturizer());
  featurizer->index(graphRows());
  const MapInput row = {{"node", "1"}, {"x", "1"}, {"y", "2"}, {"nbrs", ""}};
  std::stringstream tree;
  ar::serialize(featurizer->toArchive(), tree);
  // Both copies are loaded before the loop body runs and go through the same checks, so neither
  // form may lose the graph, the column names or the builder chain.
  for (const auto& loaded :
       {GraphFeaturizer::fromArchive(*ar::deserialize(tree)),
        testing::pointerFromBinaryBytes<GraphFeaturizer>(testing::binaryBytes(featurizer))}) {
    EXPECT_EQ(graphOf(*loaded).neighbors(1), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(graphOf(*loaded).featureVector(3), (std::vector<float>{5, 6}));
    EXPECT_EQ(loaded->vornInputColumns(), featurizer->vornInputColumns());
    EXPECT_EQ(loaded->vornLabelColumns(), featurizer->vornLabelColumns());
    EXPECT_EQ(testing::stepTypes(loaded->graphBuilder()),
              testing::stepTypes(featurizer->graphBuilder()));
    // The row's features include those of its neighbours, so equal ids also need the restored
    // graph.
    EXPECT_EQ(tensorIds(*loaded->featurizeInput(row)[0]),
              tensorIds(*featurizer->featurizeInput(row)[0]));
  }
}

}  // namespace
}  // namespace kestrin::automl
