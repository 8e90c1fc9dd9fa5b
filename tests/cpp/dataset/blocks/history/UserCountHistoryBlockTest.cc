/*
 * Checks a block that turns a row's key, count and date into features taken from a shared quantity
 * tracker. One window is written as its raw sum, while several are centred on their mean and
 * scaled. Two flags decide whether the row's own count shows in its feature and whether it stays
 * in the tracker. The tests read the tracker directly to tell these two effects apart, then cover
 * explanations, rolling per batch and saving.
 */
#include "dataset/blocks/history/UserCountHistoryBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "dataset/BlockChecks.h"
#include "dataset/blocks/history/DateSeconds.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;
using testing::Feature;
using testing::segmentOf;

QuantityHistoryTrackerPtr smallTracker(uint32_t history_length,
                                       TrackingGranularity granularity = TrackingGranularity::Daily,
                                       uint32_t lookahead = 0) {
  // The constructor takes the lookahead first; the helper puts it last so that tests can leave it
  // out.
  return std::make_shared<QuantityHistoryTracker>(lookahead, history_length, granularity, 3, 512);
}

// Columns: key, count, date.
std::shared_ptr<UserCountHistoryBlock> block(QuantityHistoryTrackerPtr tracker, bool update,
                                             bool include) {
  return std::make_shared<UserCountHistoryBlock>(ColumnIdentifier(0), ColumnIdentifier(1),
                                                 ColumnIdentifier(2), std::move(tracker), update,
                                                 include);
}

std::vector<float> values(const std::vector<Feature>& features) {
  std::vector<float> result;
  for (const auto& [index, value] : features) {
    result.push_back(value);
  }
  return result;
}

TEST(UserCountHistoryBlock, WritesTheRawSumOfOneWindow) {
  // With both flags set, a row's count is in the sum it reads and stays there: 5, then 5 + 2 = 7.
  auto counting = block(smallTracker(1), true, true);
  EXPECT_EQ(values(segmentOf(*counting, {"u", "5", "2023-01-12"})), (std::vector<float>{5}));
  EXPECT_EQ(values(segmentOf(*counting, {"u", "2", "2023-01-12"})), (std::vector<float>{7}));
  EXPECT_EQ(counting->featureDim(), 1u);
  EXPECT_TRUE(counting->isDense());

  struct Case {
    std::string count;
    float value;
  };
  // Without update a row leaves nothing behind, so the cases can share the key "k" without adding
  // up.
  auto once = block(smallTracker(1), false, true);
  // Text that gives no finite float counts as 0, including 1e40, which is beyond the float range.
  // Leading space and trailing text do no harm, so " 12.5kg" gives 12.5.
  for (const auto& [count, value] :
       std::vector<Case>{{"abc", 0}, {"nan", 0}, {"inf", 0}, {"1e40", 0}, {" 12.5kg", 12.5F}}) {
    EXPECT_EQ(values(segmentOf(*once, {"k", count, "2023-01-12"})), (std::vector<float>{value}))
        << count;
  }
  expectError<std::invalid_argument>(
      [&] {
        segmentOf(*once, {"k", "1", "2023/01/12"});
      },
      "Failed to parse the string '2023/01/12'. Expected a timestamp string in the '%Y-%m-%d' "
      "format.");
  EXPECT_THROW(block(nullptr, true, true), std::invalid_argument);
}

TEST(UserCountHistoryBlock, CentresAndScalesSeveralWindows) {
  auto tracker = smallTracker(2);
  const int64_t day = dateSeconds("2023-01-12");
  tracker->increment("u", day - 86400, 3);
  tracker->increment("u", day, 3);
  // Equal sums of 3 and 3 have no deviation and give zeros. The row's own 9 stays out because both
  // flags are off.
  EXPECT_EQ(values(segmentOf(*block(tracker, false, false), {"u", "9", "2023-01-12"})),
            (std::vector<float>{0, 0}));
  // The sums are now 7 and 3 with a mean of 5. The deviations 2 and -2, divided by their length
  // sqrt(8), give about 0.7071 and -0.7071.
  tracker->increment("u", day - 86400, 4);
  const auto features = values(segmentOf(*block(tracker, false, false), {"u", "9", "2023-01-12"}));
  ASSERT_EQ(features.size(), 2u);
  EXPECT_FLOAT_EQ(features[0], std::sqrt(0.5F));
  EXPECT_FLOAT_EQ(features[1], -std::sqrt(0.5F));
}

TEST(UserCountHistoryBlock, KeepsTheRowsQuantityAsItsFlagsSay) {
  struct Case {
    bool update;
    bool include;
    float own_feature;
    float kept;
  };
  // The flags work independently: include alone reads the row's 5 and leaves 0 in the tracker,
  // while update alone reads 0 and leaves 5.
  for (const auto& [update, include, own_feature, kept] : std::vector<Case>{
           {true, true, 5, 5}, {false, true, 5, 0}, {true, false, 0, 5}, {false, false, 0, 0}}) {
    auto tracker = smallTracker(1);
    auto counting = block(tracker, update, include);
    EXPECT_EQ(values(segmentOf(*counting, {"u", "5", "2023-01-12"})),
              (std::vector<float>{own_feature}));
    const int64_t day = dateSeconds("2023-01-12");
    EXPECT_EQ(tracker->history("u", day), (std::vector<float>{kept}));
    const std::vector<std::string> fields{"u", "7", "2023-01-12"};
    // Explaining must leave the sums alone whatever the flags say, so this row's 7 may not show up
    // in the tracker.
    counting->explainFeature(0, RowSampleRef(fields));
    EXPECT_EQ(tracker->history("u", day), (std::vector<float>{kept})) << update << " " << include;
  }
}

TEST(UserCountHistoryBlock, ExplainsAFeatureByItsWindow) {
  auto tracker = smallTracker(2, TrackingGranularity::Weekly);
  auto counting = block(tracker, false, false);
  const std::vector<std::string> fields{"u", "1", "2023-01-12"};
  const RowSampleRef row(fields);
  // Weeks are counted from the epoch, a Thursday, so Thursday 2023-01-12 starts a window of its
  // own. With no sums yet, neither window deviates from the mean.
  EXPECT_EQ(counting->explainFeature(0, row).keyword,
            "between 2023-01-05 and 2023-01-12 value is same as usual");
  // The sums become 4 and 0 with a mean of 2, which puts the older week above the usual and the
  // newer one below it.
  tracker->increment("u", dateSeconds("2023-01-05"), 4);
  const Explanation older = counting->explainFeature(0, row);
  EXPECT_EQ(older.keyword, "between 2023-01-05 and 2023-01-12 value is higher than usual");
  EXPECT_EQ(older.column_number, 1u);
  EXPECT_EQ(counting->explainFeature(1, row).keyword,
            "between 2023-01-12 and 2023-01-19 value is lower than usual");
  EXPECT_THROW(counting->explainFeature(2, row), std::out_of_range);
}

TEST(UserCountHistoryBlock, RollsTheTrackerAtEachBatch) {
  auto tracker = smallTracker(1);
  auto counting = block(tracker, true, true);
  TabularFeaturizer featurizer({BlockGroup({counting})}, false, ',', false);
  featurizer.featurize({"u,1,2023-01-12"});
  EXPECT_EQ(tracker->windowStart(), dateSeconds("2023-01-12"));
  // The span is one day. An earlier date moves the start back, and the 11th is then a full span
  // after the 10th, so it moves the start again.
  featurizer.featurize({"u,1,2023-01-10"});
  EXPECT_EQ(tracker->windowStart(), dateSeconds("2023-01-10"));
  featurizer.featurize({"u,1,2023-01-11"});
  EXPECT_EQ(tracker->windowStart(), dateSeconds("2023-01-11"));
}

TEST(UserCountHistoryBlock, ContinuesItsHistoryAfterReading) {
  auto tracker = smallTracker(1);
  std::vector<BlockPtr> blocks{block(tracker, true, true), block(tracker, false, true)};
  TabularFeaturizer featurizer({BlockGroup(blocks)}, false, ',', false);
  featurizer.featurize({"u,5,2023-01-12"});

  auto loaded = testing::savedAndRead(blocks, false);
  ASSERT_NE(loaded, nullptr);
  const auto& read = loaded->blockGroups()[0].blocks();
  // Both blocks must hold the same tracker after reading. With a copy each, the second would miss
  // the counts that the first one adds.
  EXPECT_EQ(std::dynamic_pointer_cast<UserCountHistoryBlock>(read[0])->tracker(),
            std::dynamic_pointer_cast<UserCountHistoryBlock>(read[1])->tracker());
  // The 5 counted before saving must be part of the loaded sums, or the two texts would differ.
  EXPECT_EQ(testing::textOf(loaded->featurize({"u,2,2023-01-12"})),
            testing::textOf(featurizer.featurize({"u,2,2023-01-12"})));
}

}  // namespace
}  // namespace kestrin::dataset
