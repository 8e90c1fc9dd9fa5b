/*
 * Builds temporal history blocks from relationships between a tracking key and a column, then
 * checks which histories they share and how many features they write. Histories owns the maps the
 * blocks work on, so two builds on one instance meet in the same state, while a new instance
 * starts empty. Running a row through a block also records that row if the block was built with
 * update on, so the order in which blocks and rows are run decides what later expectations see.
 */
#include "automl/blocks/TemporalBlocks.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "automl/TrackingTable.h"
#include "automl/types/DataTypes.h"
#include "common/ExpectError.h"
#include "data/columns/MapInput.h"
#include "dataset/BlockChecks.h"
#include "dataset/blocks/history/DateSeconds.h"
#include "dataset/blocks/history/UserCountHistoryBlock.h"
#include "dataset/blocks/history/UserItemHistoryBlock.h"
#include "dataset/columns/MapSampleRef.h"

namespace kestrin::automl {
namespace {

using testing::expectError;

ColumnDataTypes table() { return testing::trackingTable(); }

// The maps a factory keeps, and a build over them.
struct Histories {
  // Trackers and item histories are keyed by the position of the relationship: with item, amount,
  // item configured for one user, items holds 0 and 2 and trackers holds 1.
  QuantityTrackers trackers;
  ItemHistories items;
  MetadataVectors metadata;

  std::vector<dataset::BlockPtr> build(const TemporalRelationships& configs, bool update,
                                       const TabularOptions& options = {},
                                       const ColumnDataTypes& types = table()) {
    // The member maps are passed in, so a second build on the same instance finds the histories of
    // the first instead of making new ones.
    return buildTemporalBlocks(types, configs, metadata, trackers, items, update, options);
  }
};

// The number of features the block writes for the row.
uint32_t featuresFor(dataset::Block& block, const MapInput& row) {
  // Computing the segment also runs the block's update, so several tests call this only to record
  // a row and drop the count.
  return testing::segmentOf(block, dataset::MapSampleRef(row)).size();
}

// User and amount are fixed, so the rows of a test land in one user's history and differ only in
// item and date.
MapInput row(const std::string& item, const std::string& date) {
  return {{"user", "u"}, {"item", item}, {"amount", "1"}, {"date", date}};
}

// Yields null for another kind of block. Callers dereference the result at once, so pass only
// blocks built from a categorical relationship.
std::shared_ptr<dataset::UserItemHistoryBlock> itemBlock(const dataset::BlockPtr& block) {
  return std::dynamic_pointer_cast<dataset::UserItemHistoryBlock>(block);
}

TEST(TemporalBlocksTest, GranularityNamesInAnyCase) {
  const std::vector<std::pair<std::string, dataset::TrackingGranularity>> cases = {
      {"d", dataset::TrackingGranularity::Daily},
      {"Daily", dataset::TrackingGranularity::Daily},
      {"Weekly", dataset::TrackingGranularity::Weekly},
      {"W", dataset::TrackingGranularity::Weekly},
      {"weekly", dataset::TrackingGranularity::Weekly},
      {"b", dataset::TrackingGranularity::Biweekly},
      {"MONTHLY", dataset::TrackingGranularity::Monthly}};
  for (const auto& [name, granularity] : cases) {
    EXPECT_EQ(timeGranularityFromString(name), granularity) << name;
  }
  // "week" is neither a full name nor a single letter, so prefixes of a name are not accepted.
  expectError<std::invalid_argument>(
      [] { timeGranularityFromString("week"); },
      "week is not a valid granularity option. The options are 'daily' / 'd', 'weekly' / 'w', "
      "'biweekly' / 'b', and 'monthly' / 'm',");

  Histories histories;
  TabularOptions options;
  // The option goes through the same case-insensitive names: "W" gives 7 x 24 x 3600 = 604800
  // seconds.
  options.time_granularity = "W";
  histories.build({{"user", {TemporalConfig::numerical("amount", 3)}}}, true, options);
  EXPECT_EQ(histories.trackers.at(0)->granularitySeconds(), 604800U);
}

TEST(TemporalBlocksTest, RefusesBadTables) {
  const TemporalRelationships item = {{"user", {TemporalConfig::categorical("item", 2)}}};
  ColumnDataTypes two_dates = table();
  two_dates["other_date"] = std::make_shared<DateDataType>();
  ColumnDataTypes no_date = table();
  no_date.erase("date");
  // Each entry departs from a working setup in one respect, so its message can come from that
  // departure alone.
  const std::vector<std::tuple<ColumnDataTypes, TemporalRelationships, std::string>> cases = {
      {two_dates, item, "There can only be one timestamp column."},
      {no_date, item,
       "There has to be a timestamp column in order to use temporal tracking relationships."},
      {table(),
       {{"nobody", {TemporalConfig::categorical("item", 2)}}},
       "The tracking key 'nobody' is not found in data_types."},
      {table(),
       {{"user", {TemporalConfig::categorical("x", 2)}}},
       "The tracked column 'x' is not found in data_types."},
      {table(),
       {{"user", {TemporalConfig::categorical("amount", 2)}}},
       "temporal.categorical can only be used with categorical columns."},
      {table(),
       {{"user", {TemporalConfig::numerical("item", 2)}}},
       "temporal.numerical can only be used with numerical columns."}};
  for (const auto& [types, configs, message] : cases) {
    // Fresh maps for each case keep anything a refused build may have stored out of the next one.
    Histories histories;
    expectError<std::invalid_argument>([&] { histories.build(configs, true, {}, types); }, message);
  }
  // An unknown numerical column surfaces as std::out_of_range, not as the std::invalid_argument an
  // unknown categorical column gives, so it cannot join the table above.
  Histories histories;
  EXPECT_THROW(histories.build({{"user", {TemporalConfig::numerical("x", 2)}}}, true),
               std::out_of_range);
}

TEST(TemporalBlocksTest, ItemHistoryLagsByLookaheadPeriods) {
  Histories histories;
  TabularOptions options;
  // Two periods of two weeks make the lag 2 x 14 = 28 days.
  options.lookahead = 2;
  options.time_granularity = "b";
  auto blocks =
      histories.build({{"user", {TemporalConfig::categorical("item", 5)}}}, true, options);
  ASSERT_EQ(blocks.size(), 1U);
  featuresFor(*blocks[0], row("a", "2024-01-01"));
  // 2419200 seconds are 28 days.
  EXPECT_EQ(featuresFor(*blocks[0], row("b", "2024-01-28")), 0U);
  // January 29 is exactly 28 days after "a" was recorded, so the bound is inclusive and "a" now
  // counts. "b" is only one day old and stays hidden.
  EXPECT_EQ(featuresFor(*blocks[0], row("c", "2024-01-29")), 1U);
}

TEST(TemporalBlocksTest, MetadataAddsASecondBlockOverOneCollection) {
  Histories histories;
  const TemporalRelationships configs = {
      {"user", {TemporalConfig::categorical("item", 3, false, true)}}};
  // The relationship asks for metadata, but nothing is stored under "item" yet, so only the plain
  // block is built.
  EXPECT_EQ(histories.build(configs, true).size(), 1U);

  std::unordered_map<std::string, VornVector> vectors;
  vectors.emplace("a", VornVector::makeDenseVector({1.0, 2.0}));
  histories.metadata["item"] =
      std::make_shared<dataset::PreprocessedVectors>(std::move(vectors), 2);
  // New tracker and item maps, with a copy of the metadata map that still points at the same
  // vectors.
  Histories with_metadata{{}, {}, histories.metadata};
  auto blocks = with_metadata.build(configs, true);
  ASSERT_EQ(blocks.size(), 2U);
  EXPECT_FALSE(itemBlock(blocks[0])->itemMetadata());
  EXPECT_EQ(itemBlock(blocks[1])->itemMetadata(), histories.metadata["item"]);
  EXPECT_EQ(itemBlock(blocks[0])->itemHistory(), itemBlock(blocks[1])->itemHistory());
  for (const auto& block : blocks) {
    featuresFor(*block, row("a", "2024-01-01"));
  }
  // Both blocks ran the row over one collection, yet it holds a single entry: only one of the pair
  // records, or "a" would be counted twice.
  EXPECT_EQ(with_metadata.items.at(0)->histories().at("u").size(), 1U);
}

TEST(TemporalBlocksTest, TrainingAndInferenceShareHistoriesAndOnlyTrainingRecords) {
  Histories histories;
  const TemporalRelationships configs = {
      {"user",
       {TemporalConfig::categorical("item", 2), TemporalConfig::numerical("amount", 4),
        TemporalConfig::categorical("item", 2)}}};
  auto training = histories.build(configs, true);
  // Built second on the same maps, so it must pick up the histories made for training and leave
  // their number unchanged.
  auto inference = histories.build(configs, false);
  ASSERT_EQ(training.size(), 3U);
  ASSERT_EQ(inference.size(), 3U);
  EXPECT_EQ(histories.items.size(), 2U);
  EXPECT_EQ(histories.trackers.size(), 1U);
  // Positions 0 and 2 have identical settings but keep separate histories. If they shared one,
  // each training row would be recorded in it twice.
  EXPECT_NE(histories.items.at(0), histories.items.at(2));
  for (size_t i : {0, 2}) {
    EXPECT_NE(training[i], inference[i]);
    EXPECT_EQ(itemBlock(training[i])->itemHistory(), histories.items.at(i));
    EXPECT_EQ(itemBlock(inference[i])->itemHistory(), histories.items.at(i));
  }
  EXPECT_EQ(std::dynamic_pointer_cast<dataset::UserCountHistoryBlock>(inference[1])->tracker(),
            histories.trackers.at(1));

  // Inference runs first, while the histories are still empty, so an entry found afterwards could
  // only have come from it.
  for (const auto& block : inference) {
    featuresFor(*block, row("a", "2024-01-01"));
  }
  // A lookup may or may not leave an empty entry for the user. The empty() test comes first
  // because at("u") throws when there is none.
  EXPECT_TRUE(histories.items.at(0)->histories().empty() ||
              histories.items.at(0)->histories().at("u").empty());
  for (const auto& block : training) {
    featuresFor(*block, row("a", "2024-01-01"));
  }
  EXPECT_EQ(histories.items.at(0)->histories().at("u").size(), 1U);
  // The newest period of the tracker holds the row's amount of 1.
  EXPECT_EQ(histories.trackers.at(1)->history("u", dataset::dateSeconds("2024-01-01")).back(),
            1.0F);
}

}  // namespace
}  // namespace kestrin::automl
