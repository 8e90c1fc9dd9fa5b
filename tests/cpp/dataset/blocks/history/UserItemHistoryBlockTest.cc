/*
 * Checks a block that encodes the items a user had in earlier rows, read from a collection of
 * histories that several blocks can share. A row's date sets a cut-off, the history is walked from
 * the newest record back, and the items found become hashed indices or, with metadata, their
 * stored vectors. Encoding a row can also change the history, by adding its items and dropping
 * records that were not reached. Tests therefore compare both the features and the records left
 * behind, and the order of rows matters.
 */
#include "dataset/blocks/history/UserItemHistoryBlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ExpectError.h"
#include "dataset/BlockChecks.h"
#include "dataset/blocks/history/DateSeconds.h"
#include "hashing/MurmurHash.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;
using testing::Feature;
using testing::segmentOf;

constexpr uint32_t kDim = 1000;

uint32_t indexOf(const std::string& item) {
  // Recomputes the index the block is expected to give an item. Seed and modulus have to match the
  // block's own, or the hashed comparisons below fail.
  return hashing::MurmurHash(item.data(), static_cast<uint32_t>(item.size()), 341) % kDim;
}

// The order of the items counts, since feature vectors are compared element by element. The block
// gives the newest item first.
std::vector<Feature> featuresOf(const std::vector<std::string>& items) {
  std::vector<Feature> features;
  for (const std::string& item : items) {
    features.emplace_back(indexOf(item), 1.0F);
  }
  return features;
}

// Tests name just the settings they change. Designated initializers must follow the order of
// declaration, so moving a field here can break the calls below.
struct Settings {
  uint32_t track_last_n = 2;
  bool update = true;
  bool include = false;
  std::optional<char> delimiter = std::nullopt;
  int64_t time_lag = 0;
  PreprocessedVectorsPtr metadata = nullptr;
};

// Columns: user, items, date.
std::shared_ptr<UserItemHistoryBlock> block(const ItemHistoryCollectionPtr& collection,
                                            const Settings& settings) {
  return std::make_shared<UserItemHistoryBlock>(
      ColumnIdentifier(0), ColumnIdentifier(1), ColumnIdentifier(2), collection,
      settings.track_last_n, kDim, settings.update, settings.include, settings.delimiter,
      settings.time_lag, settings.metadata);
}

// Lists records in stored order, oldest first, which is the reverse of the order of the features.
std::vector<std::string> itemsOf(const ItemHistory& history) {
  std::vector<std::string> items;
  for (const ItemRecord& record : history) {
    items.push_back(record.item);
  }
  return items;
}

ItemHistoryCollectionPtr withOldRecords(const std::vector<std::string>& items) {
  auto collection = std::make_shared<ItemHistoryCollection>();
  for (const std::string& item : items) {
    // Timestamp 0 is the epoch, well before the dates used in the rows, so these records pass the
    // cut-off unless a test sets a huge lag.
    collection->getHistory("u").push_back({item, 0});
  }
  return collection;
}

TEST(UserItemHistoryBlock, EncodesOnlyEarlierItemsOfTheUser) {
  auto collection = std::make_shared<ItemHistoryCollection>();
  // By default a row's item is recorded but not encoded: the first row gives no feature, and the
  // second one sees "a" but not its own "b".
  auto history = block(collection, {});
  EXPECT_TRUE(segmentOf(*history, {"u", "a", "2023-01-01"}).empty());
  EXPECT_EQ(itemsOf(collection->getHistory("u")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(segmentOf(*history, {"u", "b", "2023-01-02"}), featuresOf({"a"}));
  EXPECT_TRUE(segmentOf(*history, {"v", "c", "2023-01-02"}).empty());

  auto own = std::make_shared<ItemHistoryCollection>();
  // Including without updating encodes the row's own items, the last of the cell first, and leaves
  // no record of them.
  auto including = block(own, {.update = false, .include = true, .delimiter = ';'});
  EXPECT_EQ(segmentOf(*including, {"u", "a;b", "2023-01-01"}), featuresOf({"b", "a"}));
  EXPECT_TRUE(own->getHistory("u").empty());

  // With a lag of one second the cut-off lies just before the row's own time, so its item is too
  // new to be encoded even though include is set.
  auto lagging = block(std::make_shared<ItemHistoryCollection>(),
                       {.update = false, .include = true, .time_lag = 1});
  EXPECT_TRUE(segmentOf(*lagging, {"u", "a", "2023-01-01"}).empty());
}

TEST(UserItemHistoryBlock, KeepsTheRecordsItReached) {
  struct Case {
    uint32_t track_last_n;
    std::vector<std::string> features;
    std::vector<std::string> kept;
  };
  // With a count of 2 the walk back reaches r5 and r4, so r1 to r3 are dropped before x is added.
  // A count of 0 still reaches one record and so behaves like 1 here.
  for (const auto& [track_last_n, features, kept] :
       std::vector<Case>{{2, {"r5", "r4"}, {"r4", "r5", "x"}}, {0, {"r5"}, {"r5", "x"}}}) {
    auto collection = withOldRecords({"r1", "r2", "r3", "r4", "r5"});
    auto history = block(collection, {.track_last_n = track_last_n});
    EXPECT_EQ(segmentOf(*history, {"u", "x", "2023-01-01"}), featuresOf(features));
    EXPECT_EQ(itemsOf(collection->getHistory("u")), kept);
  }

  // Records newer than the cut-off are reached but not used, and kept.
  auto collection = withOldRecords({"old"});
  collection->getHistory("u").push_back({"new", dateSeconds("2023-01-05")});
  // One day of lag puts the cut-off at 2023-01-04. "new" is skipped without using up the count of
  // 1, so "old" is still encoded.
  auto lagging = block(collection, {.track_last_n = 1, .time_lag = 86400});
  EXPECT_EQ(segmentOf(*lagging, {"u", "x", "2023-01-05"}), featuresOf({"old"}));
  EXPECT_EQ(itemsOf(collection->getHistory("u")), (std::vector<std::string>{"old", "new", "x"}));
}

// Nothing is sized by track_last_n, a user's history grows with the rows:
// any count is taken and read back, and reaches every earlier record.
TEST(UserItemHistoryBlock, TakesAnyTrackLastN) {
  for (const uint32_t track_last_n : {(1U << 20) + 1, UINT32_MAX}) {
    SCOPED_TRACE(track_last_n);
    const std::string bytes = testing::oneArchiveOf(
        {block(withOldRecords({"r1", "r2", "r3"}), {.track_last_n = track_last_n})});
    const auto read =
        std::dynamic_pointer_cast<UserItemHistoryBlock>(testing::blocksOfOneArchive(bytes, 1)[0]);
    ASSERT_NE(read, nullptr);
    const std::vector<std::string> fields{"u", "x", "2023-01-01"};
    // The explanation is asked for before the row is encoded. If explaining recorded "x", the
    // features checked next would contain it.
    EXPECT_EQ(read->explainFeature(indexOf("r1"), RowSampleRef(fields)).keyword,
              "'r1' is one of last " + std::to_string(track_last_n) + " values");
    EXPECT_EQ(segmentOf(*read, fields), featuresOf({"r3", "r2", "r1"}));
    EXPECT_EQ(itemsOf(read->itemHistory()->getHistory("u")),
              (std::vector<std::string>{"r1", "r2", "r3", "x"}));
  }
}

TEST(UserItemHistoryBlock, SplitsTheItemCell) {
  auto split = std::make_shared<ItemHistoryCollection>();
  // The split items get one record each with the same time. That time is beyond the signed 32-bit
  // range and one day past the calendar value, as 2100 is counted as a leap year.
  segmentOf(*block(split, {.delimiter = ','}), {"u", "a,b", "2100-03-01"});
  const ItemHistory& records = split->getHistory("u");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(itemsOf(records), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(records[0].timestamp, 4107542400 + 86400);
  EXPECT_EQ(records[1].timestamp, records[0].timestamp);

  auto whole = std::make_shared<ItemHistoryCollection>();
  segmentOf(*block(whole, {}), {"u", "a,b", "2023-01-01"});
  // An empty cell adds no record, so the history still holds just the unsplit "a,b" from the row
  // before.
  segmentOf(*block(whole, {}), {"u", "", "2023-01-01"});
  EXPECT_EQ(itemsOf(whole->getHistory("u")), (std::vector<std::string>{"a,b"}));
}

TEST(UserItemHistoryBlock, ExplainsAFeatureByTheItemBehindIt) {
  auto collection = withOldRecords({"x", "y"});
  auto history = block(collection, {});
  const std::vector<std::string> fields{"u", "z", "2023-01-01"};
  const RowSampleRef row(fields);
  const Explanation found = history->explainFeature(indexOf("x"), row);
  EXPECT_EQ(found.keyword, "'x' is one of last 2 values");
  EXPECT_EQ(found.column_number, 1u);
  uint32_t unused = 0;
  // Looks for an index that neither item hashes to. Two items cover at most two of the 1000
  // indices, so the loop ends by index 2, and the explanation then has no item to name.
  while (unused == indexOf("x") || unused == indexOf("y")) {
    unused++;
  }
  EXPECT_EQ(history->explainFeature(unused, row).keyword, "One of last 2 values");
  EXPECT_EQ(history->featureDim(), kDim);

  std::unordered_map<std::string, VornVector> vectors;
  vectors.emplace("x", VornVector::makeSparseVector({1}, {2.0}));
  auto metadata = std::make_shared<PreprocessedVectors>(std::move(vectors), 4);
  auto described = block(collection, {.metadata = metadata});
  EXPECT_EQ(described->featureDim(), 4u);
  // With metadata a feature cannot be traced back to one item, so the text is the same for each
  // index, even for 77, which is beyond the dimension of 4.
  for (uint32_t index : {0u, 3u, 77u}) {
    EXPECT_EQ(described->explainFeature(index, row).keyword, "Metadata of previously seen item.");
  }
  // "y" has no vector and adds nothing, which leaves the single entry of "x".
  EXPECT_EQ(segmentOf(*described, {"u", "x", "2023-01-01"}), (std::vector<Feature>{{1, 2.0F}}));
}

TEST(UserItemHistoryBlock, RefusesWhatItCannotEncode) {
  EXPECT_THROW(block(nullptr, {}), std::invalid_argument);
  expectError<std::invalid_argument>(
      [] {
        UserItemHistoryBlock(ColumnIdentifier(0), ColumnIdentifier(1), ColumnIdentifier(2),
                             std::make_shared<ItemHistoryCollection>(), 1, 0, true, false,
                             std::nullopt, 0);
      },
      "Invalid parameter: dim must be greater than 0.");
  auto collection = std::make_shared<ItemHistoryCollection>();
  expectError<std::invalid_argument>(
      [&] {
        segmentOf(*block(collection, {}), {"u", "a", "2023-1-"});
      },
      "Failed to parse the string '2023-1-'. Expected a timestamp string in the '%Y-%m-%d' "
      "format.");
  // A date that cannot be parsed must be refused before the user gets an entry, so the collection
  // stays without histories.
  EXPECT_TRUE(collection->histories().empty());
}

TEST(UserItemHistoryBlock, LeavesItsSectionWhenTheSegmentRefusesARow) {
  std::unordered_map<std::string, VornVector> vectors;
  vectors.emplace("a", VornVector::makeDenseVector({1.0, 2.0}));
  auto metadata = std::make_shared<PreprocessedVectors>(std::move(vectors), 2);
  auto collection = withOldRecords({"a", "a"});
  // Each "a" brings two dense values and the segment has room for two. User u reaches two such
  // records, so the third value is refused while the row is being encoded.
  BlockPtr described = block(collection, {.update = false, .include = true, .metadata = metadata});
  TabularFeaturizer featurizer({BlockGroup({described})});
  expectError<std::invalid_argument>(
      [&] {
        featurizer.featurize({"u,a,2023-01-01", "v,b,2023-01-01"});
      },
      "[SegmentedSparseFeatureVector::addDenseFeatureToSegment] Adding 3-th dense feature to "
      "vector segment with dim = 2");
  // The row's own "a" must be gone again although encoding threw, because update is off.
  EXPECT_EQ(itemsOf(collection->getHistory("u")), (std::vector<std::string>{"a", "a"}));
  // The same featurizer has to go on working after the error. Here v reaches just its own "a",
  // whose two values fit the segment.
  const auto next = featurizer.featurize({"v,a,2023-01-02", "w,c,2023-01-02"});
  EXPECT_EQ(next[0].size(), 2u);
  EXPECT_EQ(next[0][0].toString(), "[(0, 1), (1, 2)]");
}

TEST(UserItemHistoryBlock, SharesItsCollectionAndMetadataAfterReading) {
  auto collection = withOldRecords({"x"});
  std::unordered_map<std::string, VornVector> vectors;
  vectors.emplace("x", VornVector::makeSparseVector({0}, {1.0}));
  auto metadata = std::make_shared<PreprocessedVectors>(std::move(vectors), 3);
  std::vector<BlockPtr> blocks{block(collection, {.delimiter = ';', .time_lag = 5}),
                               block(collection, {.update = false, .metadata = metadata}),
                               block(collection, {.update = false, .metadata = metadata})};
  // The blocks go into one archive so that pointers they have in common can be restored as common.
  // The first block has no metadata, and that must come back as null.
  const std::string bytes = testing::oneArchiveOf(blocks);
  const auto read = testing::blocksOfOneArchive(bytes, 3);
  auto first = std::dynamic_pointer_cast<UserItemHistoryBlock>(read[0]);
  auto second = std::dynamic_pointer_cast<UserItemHistoryBlock>(read[1]);
  auto third = std::dynamic_pointer_cast<UserItemHistoryBlock>(read[2]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->itemHistory(), second->itemHistory());
  EXPECT_EQ(second->itemMetadata(), third->itemMetadata());
  EXPECT_EQ(first->itemMetadata(), nullptr);
  EXPECT_EQ(itemsOf(first->itemHistory()->getHistory("u")), (std::vector<std::string>{"x"}));

  testing::expectSameFeaturesAfterReading({blocks[0]}, {"u,a;b,2023-01-02"});
  // Cuts the archive at every fifth byte, starting with nothing at all. Each shortened archive
  // must throw instead of giving partly read blocks.
  for (size_t cut = 0; cut < bytes.size(); cut += 5) {
    EXPECT_THROW(testing::blocksOfOneArchive(bytes.substr(0, cut), 3), std::exception) << cut;
  }
}

}  // namespace
}  // namespace kestrin::dataset
