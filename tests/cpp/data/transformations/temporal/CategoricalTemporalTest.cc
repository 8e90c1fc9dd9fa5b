/*
 * Checks the per-user item history: for each row the transformation emits the user's newest
 * earlier items, newest first, and can then add the row's own items. The history lives in the
 * State under the tracker name "history", so several transformations given the same State read and
 * extend the same records. Rows are handled in order, and times may not go backwards for a user.
 * The tests use a fresh State wherever earlier records would change the result, and compare the
 * emitted rows as well as the records left behind.
 */
#include "data/transformations/temporal/CategoricalTemporal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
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
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"

namespace kestrin::data {
namespace {

using testing::arrayRows;
using testing::expectError;
using Rows = std::vector<std::vector<uint32_t>>;
using Queue = std::deque<ItemHistoryRecord>;

ColumnMap interactions(std::vector<std::string> users, Rows items,
                       std::vector<int64_t> timestamps) {
  return ColumnMap({{"user", ValueColumn<std::string>::make(std::move(users))},
                    {"items", ArrayColumn<uint32_t>::make(std::move(items))},
                    {"time", ValueColumn<int64_t>::make(std::move(timestamps))}});
}

// Three rows of u1 at times 1, 2 and 3, and one of u2. The second row has two items with one
// timestamp, which shows how ties are ordered.
ColumnMap example() {
  return interactions({"u1", "u1", "u1", "u2"}, {{5}, {6, 7}, {8}, {9}}, {1, 2, 3, 3});
}

// Each tracker made here keeps two items and uses the same history name, so passing one State to
// several of them makes them share records.
CategoricalTemporal tracker(bool include_current_row, bool update = true, int64_t lag = 0) {
  return CategoricalTemporal("user", "items", "time", "recent", "history", 2, update,
                             include_current_row, lag);
}

TEST(CategoricalTemporal, EmitsTheNewestEarlierItemsAndPrunesTheHistory) {
  State state;
  // Row by row: u1 has nothing yet, then 5, then 7 and 6, where the limit of two leaves out 5. The
  // first row of u2 sees none of u1's items.
  EXPECT_EQ(arrayRows<uint32_t>(tracker(false).apply(example(), state), "recent"),
            (Rows{{}, {5}, {7, 6}, {}}));
  auto& history = state.itemHistoryTrackers()["history"];
  // The 5 has been pruned, yet three records remain: the two that the last row read, plus its own
  // 8 added afterwards.
  EXPECT_EQ(history["u1"], (Queue{{6, 2}, {7, 2}, {8, 3}}));
  EXPECT_EQ(history["u2"], (Queue{{9, 3}}));

  State with_own;
  // With the current row included, its items count towards the limit of two, so the third row
  // gives 8 and 7 and the history ends with just these.
  EXPECT_EQ(arrayRows<uint32_t>(tracker(true).apply(example(), with_own), "recent"),
            (Rows{{5}, {7, 6}, {8, 7}, {9}}));
  EXPECT_EQ(with_own.itemHistoryTrackers()["history"]["u1"], (Queue{{7, 2}, {8, 3}}));
}

TEST(CategoricalTemporal, ReadersShareTheHistoryAndTheLagHoldsRecordsBack) {
  State state;
  tracker(false).apply(example(), state);
  // A copy, not a reference, so that the later comparison can detect a change made by the reader.
  const auto before = state.itemHistoryTrackers()["history"];
  // The row of u1 is at time 3 with lag 1, so records up to time 2 qualify: 7 and 6.
  auto read = tracker(true, false, 1).apply(interactions({"u1", "u3"}, {{1}, {2}}, {3, 0}), state);
  // The lag leaves out the row's own items and the record of time 3.
  EXPECT_EQ(arrayRows<uint32_t>(read, "recent"), (Rows{{7, 6}, {}}));
  // With updating off, neither the row's item is added nor is an old record pruned.
  EXPECT_EQ(state.itemHistoryTrackers()["history"]["u1"], before.at("u1"));
  // Reading an unknown user still leaves an entry for that key in the tracker.
  EXPECT_TRUE(state.itemHistoryTrackers()["history"].contains("u3"));
}

TEST(CategoricalTemporal, RefusesRowsOlderThanTheKeysNewestRecord) {
  State state;
  tracker(false).apply(example(), state);
  // The newest record of u1 has time 3, so its row at time 2 fails, between two valid rows of u2.
  auto columns = interactions({"u2", "u1", "u2"}, {{4}, {1}, {3}}, {5, 2, 6});
  expectError<std::invalid_argument>(
      [&] { tracker(false).apply(columns, state); },
      "Expected increasing timestamps for each tracking key. Found timestamp 2 after seeing "
      "timestamp 3 for tracking key 'u1'.");
  EXPECT_FALSE(columns.containsColumn("recent"));
  // Rows before the failing one stay recorded: item 4 at time 5 is there, while item 3 at time 6
  // was not reached. A caller that reuses the State after an error must expect this.
  EXPECT_EQ(state.itemHistoryTrackers()["history"]["u2"], (Queue{{9, 3}, {4, 5}}));
  // The order check also applies to a tracker that does not update the history.
  expectError<std::invalid_argument>(
      [&] { tracker(false, false).apply(interactions({"u1"}, {{1}}, {0}), state); },
      "Expected increasing timestamps for each tracking key. Found timestamp 0 after seeing "
      "timestamp 3 for tracking key 'u1'.");
}

TEST(CategoricalTemporal, ExplainsEachItemAndRecordsTheRow) {
  State state;
  tracker(false).apply(example(), state);
  const auto row = interactions({"u1"}, {{3}}, {4});
  ExplanationMap explanations(row);
  // The limit of two selects 8 and 7 from the history of 6, 7 and 8. Building explanations also
  // updates the State, so the row's item 3 ends up as the newest record.
  tracker(false).buildExplanationMap(row, state, explanations);
  EXPECT_EQ(explanations.explain("recent", 8), "User interaction with item: 8");
  EXPECT_EQ(explanations.explain("recent", 7), "User interaction with item: 7");
  EXPECT_EQ(state.itemHistoryTrackers()["history"]["u1"].back(), (ItemHistoryRecord{3, 4}));
}

TEST(CategoricalTemporal, SavedFormsRoundTrip) {
  const auto original = std::make_shared<CategoricalTemporal>("user", "items", "time", "recent",
                                                              "history", 2, true, false, -3);
  auto tree = original->toArchive();
  EXPECT_EQ(tree->getAs<std::string>("type"), "categorical_temporal");
  EXPECT_EQ(tree->getAs<int64_t>("time_lag"), -3);
  EXPECT_EQ(tree->getAs<uint64_t>("track_last_n"), 2u);
  for (const auto& form : testing::rebuiltForms(original, true)) {
    // Each form needs its own State: with a shared one, the next run would start at time 1 after a
    // record of time 3 and be refused. A lag of -3 puts the cutoff after the row's time, which
    // holds back none of the earlier items.
    State state;
    EXPECT_EQ(arrayRows<uint32_t>(form->apply(example(), state), "recent"),
              (Rows{{}, {5}, {7, 6}, {}}));
  }
  const auto bytes = testing::binaryBytes(TransformationPtr(original));
  EXPECT_NE(bytes.find("kestrin::data::CategoricalTemporal"), std::string::npos);
  // After the 7 characters of the name come the limit as 8 bytes, one byte each for updating and
  // including the current row, and the lag as 8 bytes, where -3 is fd followed by seven ff: 7 + 8
  // + 2 + 8 = 25.
  const std::string tail("history\x02\0\0\0\0\0\0\0\x01\x00\xfd\xff\xff\xff\xff\xff\xff\xff", 25);
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  testing::expectDamagedBytesRaise(original);
}

// Nothing is sized by track_last_n, a key's history grows with its rows:
// every count the constructor takes saves and loads in each form.
TEST(CategoricalTemporal, AnyTrackLastNSavesAndLoads) {
  for (const uint64_t track_last_n : {(uint64_t{1} << 20) + 1, UINT64_MAX}) {
    SCOPED_TRACE(track_last_n);
    const auto original = std::make_shared<CategoricalTemporal>(
        "user", "items", "time", "recent", "history", track_last_n, true, false, 0);
    EXPECT_EQ(original->toArchive()->getAs<uint64_t>("track_last_n"), track_last_n);
    for (const auto& form : testing::rebuiltForms(original, true)) {
      State state;
      // With a limit above the number of records, the third row gets all three earlier items and
      // nothing is pruned, so u1 keeps four records.
      EXPECT_EQ(arrayRows<uint32_t>(form->apply(example(), state), "recent"),
                (Rows{{}, {5}, {7, 6, 5}, {}}));
      EXPECT_EQ(state.itemHistoryTrackers()["history"]["u1"],
                (Queue{{5, 1}, {6, 2}, {7, 2}, {8, 3}}));
    }
  }
}

}  // namespace
}  // namespace kestrin::data
