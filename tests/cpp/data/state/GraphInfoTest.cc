/*
 * Checks a graph store that maps node ids to feature vectors and neighbour lists: inserts,
 * lookups, concurrent use and both saved forms. Graphs are written to an archive tree or to bytes,
 * read back and compared node by node. Further cases alter the saved data so that its parts
 * disagree, and expect the load to fail rather than return such a graph.
 */
#include "archive/BinaryArchives.h"

#include "data/state/GraphInfo.h"

#include <gtest/gtest.h>

#include <limits>

#include "archive/ArchiveTree.h"
#include "common/ArchiveEdits.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "data/state/GraphConstructionError.h"
#include "utils/ParallelLoop.h"

namespace kestrin::automl {
namespace {

using testing::expectError;
using Features = std::vector<float>;
using Ids = std::vector<uint64_t>;

const std::string kPrefix = "The model's stored graph is in an unexpected state: ";

// Compares the listed nodes alone. The lookups throw for an unknown node, so each listed id must
// be in both graphs.
void expectSameGraph(const GraphInfo& graph, const GraphInfo& expected, const Ids& nodes) {
  EXPECT_EQ(graph.featureDim(), expected.featureDim());
  for (uint64_t node : nodes) {
    EXPECT_EQ(graph.featureVector(node), expected.featureVector(node)) << node;
    EXPECT_EQ(graph.neighbors(node), expected.neighbors(node)) << node;
  }
}

TEST(GraphInfo, StoresEachNodesLatestFeaturesAndNeighbours) {
  GraphInfo graph(2);
  graph.insertNode(1, {0.5, 1.5}, {2, 3});
  // A second insert of a node replaces its features and its neighbours; nothing is merged.
  graph.insertNode(1, {2.5, 3.5}, {4});
  graph.insertNode(4, {1, 1}, {});
  EXPECT_EQ(graph.featureVector(1), (Features{2.5, 3.5}));
  EXPECT_EQ(graph.neighbors(1), (Ids{4}));
  // An empty list counts as stored, so this lookup succeeds where an unknown node throws.
  EXPECT_TRUE(graph.neighbors(4).empty());

  // Neighbour 2 was named but never inserted.
  graph.insertNode(5, {0, 0}, {2});
  EXPECT_EQ(graph.neighbors(5), (Ids{2}));
  expectError<GraphConstructionError>([&] { graph.featureVector(17); },
                                      kPrefix + "No feature vector currently stored for node 17");
  expectError<GraphConstructionError>(
      [&] { graph.neighbors(std::numeric_limits<uint64_t>::max()); },
      kPrefix + "No neighbors vector currently stored for node 18446744073709551615");

  graph.clear();
  EXPECT_EQ(graph.featureDim(), 2u);
  EXPECT_THROW(graph.featureVector(1), GraphConstructionError);
}

TEST(GraphInfo, SerialisesInsertsFromManyThreads) {
  GraphInfo graph(1);
  // Each index writes its own node, so thread order cannot change the result, and a lost insert
  // shows up in the loop below.
  parallel::forEach(2000, [&](size_t i) { graph.insertNode(i, {static_cast<float>(i)}, {i + 1}); });
  for (uint64_t node = 0; node < 2000; node++) {
    ASSERT_EQ(graph.featureVector(node), (Features{static_cast<float>(node)}));
    ASSERT_EQ(graph.neighbors(node), (Ids{node + 1}));
  }
}

TEST(GraphInfo, RoundTripsThroughBothSavedForms) {
  auto graph = GraphInfo::make(3);
  // The largest 64-bit id shows that neither form narrows node ids.
  graph->insertNode(std::numeric_limits<uint64_t>::max(), {1, 2, 3}, {7, 8});
  graph->insertNode(7, {4, 5, 6}, {});
  const Ids nodes = {std::numeric_limits<uint64_t>::max(), 7};

  auto from_tree = GraphInfo::fromArchive(*graph->toArchive());
  expectSameGraph(*from_tree, *graph, nodes);

  // The size below comes to 4 + 8 + 64 + 56 = 132 bytes. Each map starts with an 8-byte count, and
  // each entry has an 8-byte key and an 8-byte length before its elements.
  const auto bytes = testing::binaryBytes(graph);
  // Pointer id, dimension, two features entries, two neighbour entries.
  EXPECT_EQ(bytes.size(), 4 + 8 + (8 + 2 * 16 + 6 * 4) + (8 + 2 * 16 + 2 * 8));
  expectSameGraph(*testing::pointerFromBinaryBytes<GraphInfo>(bytes), *graph, nodes);

  auto empty = GraphInfo::make(5);
  EXPECT_EQ(GraphInfo::fromArchive(*empty->toArchive())->featureDim(), 5u);
  EXPECT_EQ(testing::pointerFromBinaryBytes<GraphInfo>(testing::binaryBytes(empty))->featureDim(),
            5u);

  // What no insert makes: a vector of another length, a node in one map only.
  auto single = GraphInfo::make(3);
  single->insertNode(7, {4, 5, 6}, {9});
  const auto tree = single->toArchive();
  // Each tree swaps one entry of a valid one, so the load meets a single disagreement. 2^60 is the
  // 1152921504606846976 in the first message.
  const std::vector<std::pair<ar::ArchivePtr, std::string>> forged = {
      {testing::withEntry(tree, "feature_dim", ar::u64(1ULL << 60)),
       "Corrupt archive: node 7 has 3 features but the graph's feature dimension is "
       "1152921504606846976."},
      {testing::withEntry(tree, "node_to_features", ar::mapU64VecF32({})),
       "Corrupt archive: node 7 has neighbors but no feature vector."},
      {testing::withEntry(tree, "node_to_neighbors", ar::mapU64VecU64({})),
       "Corrupt archive: node 7 has a feature vector but no neighbors."},
  };
  for (const auto& [archive, message] : forged) {
    expectError<std::runtime_error>([&] { GraphInfo::fromArchive(*archive); }, message);
  }
  // The top byte of the stored dimension, behind the pointer id.
  auto large_dim = testing::binaryBytes(single);
  // The dimension is stored lowest byte first, so 0x10 in its byte 7 adds 0x10 * 2^56 = 2^60 to
  // the 3 already there.
  large_dim[4 + 7] = 0x10;
  EXPECT_THROW(testing::pointerFromBinaryBytes<GraphInfo>(large_dim), std::runtime_error);

  auto incomplete = ar::Map::make();
  incomplete->set("feature_dim", ar::u64(1));
  incomplete->set("node_to_features", ar::mapU64VecF32({}));
  expectError<std::out_of_range>([&] { GraphInfo::fromArchive(*incomplete); },
                                 "Map contains no value for key 'node_to_neighbors'.");
}

}  // namespace
}  // namespace kestrin::automl
