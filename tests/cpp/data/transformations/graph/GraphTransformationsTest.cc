/*
 * Builds a graph from columns and reads it back through two lookup steps, one for neighbour ids
 * and one for neighbour features. The graph lives in the State that is passed to apply, so the
 * builder has to run on a state, or a graph be inserted by hand, before the lookups can work on
 * it. The steps themselves are shared constants that name their columns. The tests cover the
 * computed values, the errors with their messages, and the saved forms.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/BinaryBytes.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/SavedForms.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "data/state/GraphConstructionError.h"
#include "data/state/GraphInfo.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"
#include "data/transformations/graph/GraphBuilder.h"
#include "data/transformations/graph/NeighborFeatures.h"
#include "data/transformations/graph/NeighborIds.h"

namespace kestrin::data {
namespace {

using testing::arrayRows;
using testing::expectError;
using Ids = std::vector<std::vector<uint32_t>>;
using Features = std::vector<std::vector<float>>;

// Row i describes one node: its id, its neighbour list and its two features, x and y.
ColumnMap nodes(std::vector<uint32_t> ids, Ids neighbors, std::vector<float> x,
                std::vector<float> y) {
  return ColumnMap({{"node", ValueColumn<uint32_t>::make(std::move(ids))},
                    {"nbrs", ArrayColumn<uint32_t>::make(std::move(neighbors))},
                    {"x", ValueColumn<float>::make(std::move(x))},
                    {"y", ValueColumn<float>::make(std::move(y))}});
}

ColumnMap queries(std::vector<uint32_t> ids) {
  return ColumnMap({{"node", ValueColumn<uint32_t>::make(std::move(ids))}});
}

const GraphBuilder kBuilder("node", "nbrs", {"x", "y"});
const NeighborIds kIds("node", "ids");
const NeighborFeatures kFeatures("node", "features");

TEST(GraphTransformations, BuildTheGraphAndReadNeighboursBack) {
  State state(automl::GraphInfo::make(2));
  // Node 1 comes twice: its second row stays.
  auto built = kBuilder.apply(
      nodes({1, 2, 3, 1, 4}, {{9}, {1, 3}, {}, {2, 3}, {2, 2}}, {0, 1, 1, 7, 0}, {0, 3, 1, 7, 0}),
      state);
  EXPECT_FALSE(built.containsColumn("ids"));
  EXPECT_EQ(state.graph()->featureVector(1), (std::vector<float>{7, 7}));
  EXPECT_EQ(state.graph()->neighbors(1), (std::vector<uint64_t>{2, 3}));

  auto ids = kIds.apply(queries({1, 3, 4}), state);
  // Node 3 has no neighbours and gets the filler 4294967294, the largest index below the column's
  // dimension of 4294967295. The repeated neighbour of node 4 is kept twice.
  EXPECT_EQ(arrayRows<uint32_t>(ids, "ids"), (Ids{{2, 3}, {4294967294U}, {2, 2}}));
  EXPECT_EQ(ids.getColumn("ids")->dim(), 4294967295U);

  auto features = kFeatures.apply(queries({1, 3, 4}), state);
  // Neighbour features are added up and divided by their total. Node 1 has (1, 3) + (1, 1) = (2,
  // 4), over 6. Node 4 counts node 2 twice: (2, 6) over 8. Without neighbours the row stays zero.
  EXPECT_EQ(arrayRows<float>(features, "features"),
            (Features{{0.33333334F, 0.6666667F}, {0, 0}, {0.25F, 0.75F}}));
  EXPECT_EQ(features.getColumn("features")->dim(), 2u);
}

TEST(GraphTransformations, CutWideNeighbourIdsAndLeaveZeroSumsUnscaled) {
  auto graph = automl::GraphInfo::make(2);
  // The first neighbour id is 2^32 + 7, which becomes 7 when cut to 32 bits for the id column.
  graph->insertNode(1, {1, -1}, {(uint64_t(1) << 32) + 7, 8});
  graph->insertNode(8, {2, -2}, {});
  graph->insertNode((uint64_t(1) << 32) + 7, {0, 0}, {});
  State state(graph);
  EXPECT_EQ(arrayRows<uint32_t>(kIds.apply(queries({1}), state), "ids"), (Ids{{7, 8}}));
  // The feature lookup needs the full 64-bit id, as there is no node 7. The sum (0, 0) + (2, -2)
  // has a total of 0, so it is left as it is instead of being divided by zero.
  EXPECT_EQ(arrayRows<float>(kFeatures.apply(queries({1}), state), "features"),
            (Features{{2, -2}}));
}

TEST(GraphTransformations, ReportMissingGraphsNodesAndFeatureCounts) {
  State empty;
  const std::string no_graph = "Transformation state does not contain Graph object.";
  expectError<std::invalid_argument>([&] { kBuilder.apply(nodes({1}, {{}}, {0}, {0}), empty); },
                                     no_graph);
  expectError<std::invalid_argument>([&] { kIds.apply(queries({1}), empty); }, no_graph);
  expectError<std::invalid_argument>([&] { kFeatures.apply(queries({1}), empty); }, no_graph);

  State state(automl::GraphInfo::make(2));
  expectError<std::runtime_error>(
      [&] {
        // Three feature columns against a graph of dimension 2. The check comes before the first
        // insert, so node 1 is still unknown afterwards.
        GraphBuilder("node", "nbrs", {"x", "y", "x"}).apply(nodes({1}, {{}}, {0}, {0}), state);
      },
      "Graph feature dim does not match number of feature columns.");
  EXPECT_THROW(state.graph()->neighbors(1), automl::GraphConstructionError);

  // Neighbour 5 has no row of its own. Building accepts that, and so does the id lookup; only the
  // feature lookup needs the node and fails on it.
  kBuilder.apply(nodes({1}, {{5}}, {0}, {0}), state);
  auto columns = queries({1, 9});
  expectError<automl::GraphConstructionError>(
      [&] { kIds.apply(columns, state); },
      "The model's stored graph is in an unexpected state: No neighbors vector currently stored "
      "for node 9");
  expectError<automl::GraphConstructionError>(
      [&] { kFeatures.apply(queries({1}), state); },
      "The model's stored graph is in an unexpected state: No feature vector currently stored "
      "for node 5");
  // Row 0 was valid and row 1 failed, yet no partly filled column is left behind.
  EXPECT_FALSE(columns.containsColumn("ids"));

  const ColumnMap row = queries({1});
  ExplanationMap explanations(row);
  for (const Transformation* graph_step :
       std::vector<const Transformation*>{&kBuilder, &kIds, &kFeatures}) {
    expectError<std::runtime_error>(
        [&] { graph_step->buildExplanationMap(row, state, explanations); },
        "RCA is not supported for this transformation.");
  }
}

TEST(GraphTransformations, SavedFormsRoundTrip) {
  const auto builder = std::make_shared<GraphBuilder>(kBuilder);
  const auto ids = std::make_shared<NeighborIds>(kIds);
  const auto features = std::make_shared<NeighborFeatures>(kFeatures);
  EXPECT_EQ(builder->toArchive()->getAs<std::string>("type"), "graph_builder");
  EXPECT_EQ(builder->toArchive()->getAs<std::vector<std::string>>("feature_columns"),
            (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(ids->toArchive()->getAs<std::string>("type"), "nbr_ids");
  EXPECT_EQ(features->toArchive()->getAs<std::string>("type"), "nbr_features");

  // A string is saved as an 8-byte length and then its characters, so node takes 12 bytes. The
  // explicit size keeps the zero bytes in the literal.
  const std::string node("\x04\0\0\0\0\0\0\0node", 12);
  const std::vector<std::tuple<TransformationPtr, std::string, std::string>> cases = {
      {builder, "kestrin::data::GraphBuilder",
       node + std::string("\x04\0\0\0\0\0\0\0nbrs\x02\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0x"
                          "\x01\0\0\0\0\0\0\0y",
                          38)},
      {ids, "kestrin::data::NeighborIds", node + std::string("\x03\0\0\0\0\0\0\0ids", 11)},
      {features, "kestrin::data::NeighborFeatures",
       node + std::string("\x08\0\0\0\0\0\0\0features", 16)},
  };
  for (const auto& [step, name, body] : cases) {
    const auto bytes = testing::binaryBytes(step);
    EXPECT_NE(bytes.find(name), std::string::npos);
    // The step's own fields come last, so only the tail is compared; the type name stands
    // somewhere before it.
    EXPECT_EQ(bytes.substr(bytes.size() - body.size()), body) << name;
    testing::expectDamagedBytesRaise(step);
  }

  State state(automl::GraphInfo::make(2));
  for (const auto& form : testing::rebuiltForms(builder, true)) {
    // The rebuilt builders share one state, and a later one replaces the rows of nodes 1 and 2
    // with equal ones.
    form->apply(nodes({1, 2}, {{2}, {1, 2}}, {1, 2}, {3, 4}), state);
  }
  EXPECT_EQ(state.graph()->neighbors(2), (std::vector<uint64_t>{1, 2}));
  for (const auto& form : testing::rebuiltForms(ids, true)) {
    EXPECT_EQ(arrayRows<uint32_t>(form->apply(queries({2}), state), "ids"), (Ids{{1, 2}}));
  }
  for (const auto& form : testing::rebuiltForms(features, true)) {
    // The only neighbour of node 1 is node 2 with features (2, 4), which gives 2/6 and 4/6.
    EXPECT_EQ(arrayRows<float>(form->apply(queries({1}), state), "features"),
              (Features{{0.33333334F, 0.6666667F}}));
  }
}

}  // namespace
}  // namespace kestrin::data
