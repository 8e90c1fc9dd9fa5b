/*
 * Checks the bundle of shared objects and histories that transformations work with: access to its
 * members, its archive tree, its binary form and the refusal of damaged input. The fullState
 * helper fills each member, and the expectSame functions compare a reloaded state with it by
 * content, since many members sit behind pointers. MachlessState writes a shorter body to try the
 * State reader on. The final suite sends crafted files through both loaders.
 */
#include "archive/BinaryArchives.h"

#include "data/state/State.h"

#include <gtest/gtest.h>

#include <cereal/types/deque.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>

#include <sstream>

#include "archive/ArchiveTree.h"
#include "archive/Serialization.h"
#include "common/BinaryBytes.h"
#include "common/CorpusFile.h"
#include "common/ExpectError.h"
#include "data/state/GraphInfo.h"
#include "data/state/MachMemory.h"
#include "dataset/ThreadSafeVocabulary.h"
#include "dataset/mach/MachIndex.h"

namespace kestrin::data {
namespace {

using dataset::ThreadSafeVocabulary;
using dataset::mach::MachIndex;
using testing::expectError;
using Items = std::deque<ItemHistoryRecord>;

// fullState makes its index with this many entities, and expectSameMachIndex then looks up ids 0
// to 4.
constexpr uint32_t kEntities = 5;

// The body that states were saved with before the MACH memory and the count
// histories joined it.
struct MachlessState {
  std::shared_ptr<MachIndex> mach_index;
  State::Vocabs vocabs;
  State::ItemHistoryTrackers item_history_trackers;
  std::shared_ptr<automl::GraphInfo> graph;

  // The order of the fields is the format: the binary form stores no field names, so reordering
  // them here would produce a different body.
  template <class Archive>
  void serialize(Archive& archive) {
    archive(mach_index, vocabs, item_history_trackers, graph);
  }
};

// Holds one of everything.
std::shared_ptr<State> fullState() {
  auto memory = MachMemory::make("indices", "values", "ids", "buckets", 10, 2);
  memory->addSample(3, {{1, 2}, {0.5}, {4}});
  State state(MachIndex::make(20, 2, kEntities, 3), memory);
  // The two strings take ids 0 and 1, which expectSameVocabs later looks up by number.
  auto vocab = ThreadSafeVocabulary::make(4);
  vocab->getUid("a");
  vocab->getUid("b");
  state.vocabs()["labels"] = vocab;
  state.itemHistoryTrackers()["clicks"]["u1"] = {{5, 100}, {7, 200}};
  // A user with an empty history has to come back as an empty entry rather than vanish.
  state.itemHistoryTrackers()["clicks"]["u2"] = {};
  state.countHistoryTrackers()["spend"]["u1"] = {{1.5f, 3}, {2.5f, 4}};

  // No constructor takes a graph beside the MACH members.
  auto tree = std::dynamic_pointer_cast<ar::Map>(state.toArchive());
  auto graph = automl::GraphInfo::make(2);
  graph->insertNode(9, {1, 2}, {3});
  tree->set("graph", graph->toArchive());
  // The graph enters through the tree, so the returned state has itself been through fromArchive
  // once, and tests that compare against it check a further trip.
  return State::fromArchive(*tree);
}

// Checks the hashes of the fixed entity range, so both indexes must hold those entities.
void expectSameMachIndex(const MachIndex& index, const MachIndex& expected) {
  EXPECT_EQ(index.numBuckets(), expected.numBuckets());
  EXPECT_EQ(index.numEntities(), expected.numEntities());
  for (uint32_t entity = 0; entity < kEntities; entity++) {
    EXPECT_EQ(index.getHashes(entity), expected.getHashes(entity));
  }
}

// Equal sizes, with each expected key found, mean that the key sets are the same. Each vocabulary
// needs at least two strings for the lookups of 0 and 1.
void expectSameVocabs(State& state, State& expected) {
  ASSERT_EQ(state.vocabs().size(), expected.vocabs().size());
  for (const auto& [key, vocab] : expected.vocabs()) {
    const auto& restored = state.getVocab(key);
    EXPECT_EQ(restored->maxVocabSize(), vocab->maxVocabSize());
    EXPECT_EQ(restored->getString(0), vocab->getString(0));
    EXPECT_EQ(restored->getString(1), vocab->getString(1));
  }
}

// Node 9 is the one node that fullState inserts.
void expectSameGraph(const State& state, const State& expected) {
  EXPECT_EQ(state.graph()->featureDim(), expected.graph()->featureDim());
  EXPECT_EQ(state.graph()->featureVector(9), expected.graph()->featureVector(9));
  EXPECT_EQ(state.graph()->neighbors(9), expected.graph()->neighbors(9));
}

// Both states must hold every member, because the accessors throw for an absent one.
void expectSameState(State& state, State& expected) {
  expectSameMachIndex(*state.machIndex(), *expected.machIndex());
  EXPECT_EQ(state.machMemory()->samples(), expected.machMemory()->samples());
  expectSameVocabs(state, expected);
  EXPECT_EQ(state.itemHistoryTrackers(), expected.itemHistoryTrackers());
  EXPECT_EQ(state.countHistoryTrackers(), expected.countHistoryTrackers());
  expectSameGraph(state, expected);
}

// Rebuilds the top level without one key and leaves the given tree as it was, so a test can drop
// different keys from the same tree.
ar::ArchivePtr withoutKey(const ar::ArchivePtr& tree, const std::string& dropped) {
  auto copy = ar::Map::make();
  for (const auto& [key, node] : tree->map()) {
    if (key != dropped) {
      copy->set(key, node);
    }
  }
  return copy;
}

TEST(State, RefusesToHandOutWhatItDoesNotHold) {
  // A default state has none of the shared objects. The accessors throw instead of returning null,
  // so their callers need no check of their own.
  State empty;
  expectError<std::invalid_argument>([&] { empty.machIndex(); },
                                     "Transformation state does not contain MachIndex.");
  expectError<std::invalid_argument>([&] { empty.machMemory(); },
                                     "Transformation state does not contain MachMemory.");
  expectError<std::invalid_argument>([&] { empty.graph(); },
                                     "Transformation state does not contain Graph object.");
  expectError<std::invalid_argument>([&] { empty.getVocab("x"); },
                                     "Cannot find vocab for key 'x'.");

  State graph_only(automl::GraphInfo::make(1));
  EXPECT_NE(graph_only.graph(), nullptr);
  expectError<std::invalid_argument>([&] { graph_only.machIndex(); },
                                     "Transformation state does not contain MachIndex.");

  // Members are shared with their other holders.
  auto index = MachIndex::make(4, 1, 0);
  State with_index(index);
  with_index.machIndex()->insert(8, {2});
  EXPECT_EQ(index->getHashes(8), (std::vector<uint32_t>{2}));
}

TEST(State, WritesEveryMapEvenWhenEmpty) {
  auto tree = State().toArchive();
  // Absent objects leave no key at all, while the three maps are written even when they are empty.
  EXPECT_EQ(tree->map().size(), 3u);
  for (const auto* key : {"vocabs", "item_history_trackers", "count_history_trackers"}) {
    EXPECT_TRUE(tree->get(key)->map().empty()) << key;
  }
  auto restored = State::fromArchive(*tree);
  EXPECT_THROW(restored->machIndex(), std::invalid_argument);
  EXPECT_THROW(restored->graph(), std::invalid_argument);
  EXPECT_TRUE(restored->vocabs().empty());

  // Of the three maps, only the count histories may be missing on load, and they then come back
  // empty. The other two are required.
  auto no_counts = State::fromArchive(*withoutKey(tree, "count_history_trackers"));
  EXPECT_TRUE(no_counts->countHistoryTrackers().empty());
  expectError<std::out_of_range>([&] { State::fromArchive(*withoutKey(tree, "vocabs")); },
                                 "Map contains no value for key 'vocabs'.");
  expectError<std::out_of_range>(
      [&] { State::fromArchive(*withoutKey(tree, "item_history_trackers")); },
      "Map contains no value for key 'item_history_trackers'.");
}

TEST(State, WritesHistoriesOldestFirst) {
  State state;
  state.itemHistoryTrackers()["clicks"]["u1"] = {{5, 100}, {7, 200}};
  state.itemHistoryTrackers()["clicks"]["u2"] = {};
  // A tracker is split into two maps keyed by user. Position k in a user's items belongs to
  // position k in that user's timestamps.
  auto tracker = state.toArchive()->get("item_history_trackers")->get("clicks");
  EXPECT_EQ(tracker->get("items")->getAs<std::vector<uint32_t>>("u1"),
            (std::vector<uint32_t>{5, 7}));
  EXPECT_EQ(tracker->get("timestamps")->getAs<std::vector<int64_t>>("u1"),
            (std::vector<int64_t>{100, 200}));
  // An empty history is written as an empty list, which is how the reload below still finds u2.
  EXPECT_TRUE(tracker->get("items")->getAs<std::vector<uint32_t>>("u2").empty());

  auto restored = State::fromArchive(*state.toArchive());
  EXPECT_EQ(restored->itemHistoryTrackers().at("clicks").at("u1"), (Items{{5, 100}, {7, 200}}));
  EXPECT_TRUE(restored->itemHistoryTrackers().at("clicks").at("u2").empty());
}

TEST(State, RefusesHistoriesWhoseListsDisagree) {
  // Builds the smallest tree that can hold a tracker: empty vocabs and no count histories. A
  // timestamp_key other than "u" files the timestamps under a user without items.
  auto trackerTree = [](std::vector<uint32_t> items, std::vector<int64_t> timestamps,
                        const std::string& timestamp_key) {
    auto item_map = ar::Map::make();
    item_map->set("u", ar::vecU32(std::move(items)));
    auto timestamp_map = ar::Map::make();
    timestamp_map->set(timestamp_key, ar::vecI64(std::move(timestamps)));
    auto tracker = ar::Map::make();
    tracker->set("items", item_map);
    tracker->set("timestamps", timestamp_map);
    auto trackers = ar::Map::make();
    trackers->set("t", tracker);
    auto tree = ar::Map::make();
    tree->set("vocabs", ar::Map::make());
    tree->set("item_history_trackers", trackers);
    return tree;
  };
  expectError<std::invalid_argument>(
      [&] {
        // Three items cannot be paired with two timestamps, so the load refuses them instead of
        // cutting the longer list.
        State::fromArchive(*trackerTree({1, 2, 3}, {10, 20}, "u"));
      },
      "Mismatch between item size and timestamp size deserializing history tracker.");
  // User u has an item, but the only timestamps are filed under v, so looking up u among them
  // fails.
  expectError<std::out_of_range>([&] { State::fromArchive(*trackerTree({1}, {10}, "v")); },
                                 "Map contains no value for key 'u'.");
}

TEST(State, RoundTripsEveryMemberThroughItsArchiveTree) {
  auto state = fullState();
  auto restored = State::fromArchive(*state->toArchive());
  expectSameState(*restored, *state);
}

TEST(State, RoundTripsEveryMemberThroughItsBinaryForm) {
  auto state = fullState();
  auto restored = testing::pointerFromBinaryBytes<State>(testing::binaryBytes(state));
  expectSameState(*restored, *state);
}

TEST(State, ReadsBodiesWithoutMachMemoryOrCountHistories) {
  auto state = fullState();
  auto legacy = std::make_shared<MachlessState>();
  legacy->mach_index = state->machIndex();
  legacy->vocabs = state->vocabs();
  legacy->item_history_trackers = state->itemHistoryTrackers();
  legacy->graph = state->graph();

  // Written from a MachlessState pointer but read as a State. The bytes do not name the type, so
  // the State reader has to recognise the shorter body by itself.
  auto restored = testing::pointerFromBinaryBytes<State>(testing::binaryBytes(legacy));
  expectSameMachIndex(*restored->machIndex(), *state->machIndex());
  expectSameVocabs(*restored, *state);
  EXPECT_EQ(restored->itemHistoryTrackers(), state->itemHistoryTrackers());
  expectSameGraph(*restored, *state);
  // What the shorter body lacks comes back as absent or empty, not as an error.
  EXPECT_THROW(restored->machMemory(), std::invalid_argument);
  EXPECT_TRUE(restored->countHistoryTrackers().empty());

  // The graph featurizer's state holds no MACH index.
  auto graph_only = std::make_shared<MachlessState>();
  // The first field, mach_index, is null here, so recognising this body cannot depend on an index
  // being present.
  graph_only->graph = state->graph();
  restored = testing::pointerFromBinaryBytes<State>(testing::binaryBytes(graph_only));
  EXPECT_THROW(restored->machIndex(), std::invalid_argument);
  expectSameGraph(*restored, *state);
}

// Writes the state and its MACH index beside it into one archive.
template <class StateBody>
std::pair<std::shared_ptr<State>, std::shared_ptr<MachIndex>> reloadWithSharedIndex(
    const std::shared_ptr<StateBody>& state, const std::shared_ptr<MachIndex>& index) {
  std::stringstream stream;
  {
    // The block destroys the output archive before the stream is read, so whatever it writes at
    // its end is in place.
    ar::BinaryOutputArchive archive(stream);
    // The index is written first inside the state and then by itself. The archive tracks shared
    // pointers, so the second write only refers back to the first.
    archive(state, index);
  }
  std::shared_ptr<State> loaded_state;
  std::shared_ptr<MachIndex> loaded_index;
  ar::BinaryInputArchive archive(stream);
  // One archive has to read both, because the reference is resolved among the objects that this
  // archive has already loaded.
  archive(loaded_state, loaded_index);
  return {loaded_state, loaded_index};
}

TEST(State, KeepsAMachIndexSharedWithOtherHoldersInOneArchive) {
  auto state = fullState();
  auto [loaded, index] = reloadWithSharedIndex(state, state->machIndex());
  // Compares the pointers, not the contents: an equal copy would stop seeing later inserts made
  // through the other holder.
  EXPECT_EQ(loaded->machIndex(), index);

  auto legacy = std::make_shared<MachlessState>();
  legacy->mach_index = state->machIndex();
  // The index read within the shorter body must be known under the same pointer id, or the
  // reference behind it could not lead to the same object.
  auto [legacy_loaded, legacy_index] = reloadWithSharedIndex(legacy, legacy->mach_index);
  EXPECT_EQ(legacy_loaded->machIndex(), legacy_index);
}

}  // namespace
}  // namespace kestrin::data

namespace kestrin::data {
namespace {

// Crafted files of the fuzzing corpus: an older body whose MACH index
// pointer names the state being read, and null members of both forms.
TEST(StateCorruption, RefusesSelfReferencesAndNullMembers) {
  // The tree flag picks the loader: true goes through an archive tree and State::fromArchive,
  // false reads the binary form straight into a State pointer.
  struct Case {
    const char* file;
    bool tree;
    std::string message;
  };
  // The messages for null members name the key, and the null is refused during loading, so it does
  // not surface later when the member is used.
  for (const auto& [file, tree, message] : std::vector<Case>{
           {"self_referencing_mach_index", false,
            "Corrupt archive: a pointer to kestrin::dataset::mach::MachIndex refers to an object "
            "that is still being read."},
           {"null_vocabulary", false,
            "Corrupt archive: the state holds a null vocabulary for key 'labels'."},
           {"null_vocabulary_tree", true, "Map holds a null archive for key 'labels'."},
           {"null_tracker_tree", true, "Map holds a null archive for key 't'."},
           {"null_tracker_value_tree", true, "Map holds a null archive for key 'x'."},
       }) {
    std::istringstream stream(testing::corpusFile("state", file, 1));
    // A plain copy for the lambda, since some compilers do not capture structured bindings.
    const bool is_tree = tree;
    expectError<std::runtime_error>(
        [&] {
          if (is_tree) {
            // Both steps lie inside the check, so the null may be refused while the tree is built
            // or while the state is read from it.
            State::fromArchive(*ar::deserialize(stream));
          } else {
            ar::BinaryInputArchive archive(stream);
            std::shared_ptr<State> state;
            archive(state);
          }
        },
        message);
  }
}

}  // namespace
}  // namespace kestrin::data
