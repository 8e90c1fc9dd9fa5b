/*
 * Checks a tracker that adds up quantities per key and time window and reads back the sums of the
 * windows leading up to a timestamp, oldest first. Small trackers are fed with increments, and the
 * returned vectors are compared exactly. Rolling is called explicitly, as it decides which sums
 * are dropped. Later tests edit saved bytes to see which sizes are refused on reading, and the
 * last one covers the date parsing.
 */
#include "dataset/blocks/history/QuantityHistoryTracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "dataset/blocks/history/DateSeconds.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;

constexpr int64_t kDay = 86400;
constexpr int64_t kWeek = 7 * kDay;

// Small sketches: the builder's full-size tracker takes 160 MiB.
QuantityHistoryTracker tracker(uint32_t lookahead, uint32_t history_length,
                               TrackingGranularity granularity = TrackingGranularity::Daily) {
  return {lookahead, history_length, granularity, 3, 256};
}

TEST(QuantityHistoryTracker, ReadsSumsOfEarlierWindows) {
  auto fresh = tracker(0, 3);
  EXPECT_EQ(fresh.history("k", 12345), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(fresh.windowStart(), std::numeric_limits<int64_t>::min());

  auto now = tracker(0, 1);
  now.increment("k", 10 * kDay + 5, 2.5);
  EXPECT_EQ(now.history("k", 10 * kDay), (std::vector<float>{2.5}));
  EXPECT_EQ(now.history("other", 10 * kDay), (std::vector<float>{0}));

  // A lookahead of 1 moves the window read one day back: day 10 reads day 9, which is empty, and
  // day 11 reads day 10.
  auto later = tracker(1, 1);
  later.increment("k", 10 * kDay, 2.5);
  EXPECT_EQ(later.history("k", 10 * kDay), (std::vector<float>{0}));
  EXPECT_EQ(later.history("k", 11 * kDay), (std::vector<float>{2.5}));

  // Read in week 2, the three windows are weeks 0, 1 and 2. The two increments of week 1 add up to
  // 4 although the later time came first.
  auto three = tracker(0, 3, TrackingGranularity::Weekly);
  three.increment("k", 0, 1);
  three.increment("k", kWeek + 3 * kDay, 2);
  three.increment("k", kWeek, 2);
  EXPECT_EQ(three.history("k", 2 * kWeek + kDay), (std::vector<float>{1, 4, 0}));
  EXPECT_TRUE(tracker(0, 0).history("k", 0).empty());
}

TEST(QuantityHistoryTracker, RollsOverAfterTheHistorySpan) {
  // One window of history and no lookahead make a span of one day, so half a day leaves the start
  // alone and a full day moves it. Sums survive the first move and are gone after the second.
  auto rolling = tracker(0, 1);
  rolling.rollWindow(0);
  EXPECT_EQ(rolling.windowStart(), 0);
  rolling.increment("k", 0, 1);
  rolling.rollWindow(kDay / 2);
  EXPECT_EQ(rolling.windowStart(), 0);
  rolling.rollWindow(kDay);
  EXPECT_EQ(rolling.windowStart(), kDay);
  EXPECT_EQ(rolling.history("k", 0), (std::vector<float>{1}));
  rolling.rollWindow(2 * kDay);
  EXPECT_EQ(rolling.history("k", 0), (std::vector<float>{0}));

  auto back = tracker(0, 1);
  back.rollWindow(10 * kDay);
  back.increment("k", 10 * kDay, 3);
  // A time before the current start moves the start back too, and the sum from day 10 is still
  // readable after that one move.
  back.rollWindow(2 * kDay);
  EXPECT_EQ(back.windowStart(), 2 * kDay);
  EXPECT_EQ(back.history("k", 10 * kDay), (std::vector<float>{3}));
}

// history_length + lookahead windows past 2^32, which 32 bits would wrap
// to a history that sees the current window and a span that rolls at once.
TEST(QuantityHistoryTracker, SpansHistoryAndLookaheadWithoutWrapping) {
  // 2^32 - 1 plus 2 is 2^32 + 1 windows, so the first one lies 2^32 days before day 10. In 32 bits
  // the sum would be 1.
  auto far = tracker(0xFFFFFFFFU, 2);
  far.increment("k", 10 * kDay, 2.5);
  EXPECT_EQ(far.history("k", 10 * kDay), (std::vector<float>{0, 0}));
  EXPECT_EQ(far.firstWindow(10 * kDay), 10 * kDay - (int64_t{1} << 32) * kDay);

  auto rolling = tracker(0xFFFFFFFFU, 1);
  rolling.rollWindow(0);
  rolling.rollWindow(kDay);
  EXPECT_EQ(rolling.windowStart(), 0);
  // An empty history still reaches back 2^32 - 1 windows.
  EXPECT_EQ(tracker(0, 0).firstWindow(0), -int64_t{0xFFFFFFFF} * kDay);
}

TEST(QuantityHistoryTracker, AlignsWindowsTowardZero) {
  auto weekly = tracker(0, 1, TrackingGranularity::Weekly);
  const int64_t new_years_eve = dateSeconds("1969-12-31");
  EXPECT_EQ(new_years_eve, -kDay);
  // -86400 / 604800 truncates to 0, so the day before the epoch shares a window with the week that
  // starts at 0. Rounding down would put it one week earlier and leave this sum at 0.
  weekly.increment("k", new_years_eve, 1);
  EXPECT_EQ(weekly.history("k", 0), (std::vector<float>{1}));
  EXPECT_EQ(weekly.granularitySeconds(), kWeek);
  EXPECT_EQ(tracker(0, 1, TrackingGranularity::Monthly).granularitySeconds(), 30 * kDay);

  expectError<std::invalid_argument>([] { tracker(0, 1, static_cast<TrackingGranularity>(4)); },
                                     "Invalid quanitity tracking granularity.");
}

TEST(QuantityHistoryTracker, LosesNoConcurrentIncrement) {
  auto shared = tracker(0, 1);
#pragma omp parallel for num_threads(8) schedule(static)
  // A float holds whole numbers exactly up to 2^24, so 100000 increments of 1 must read as exactly
  // 100000 and a single lost one would show.
  for (int i = 0; i < 100000; i++) {
    shared.increment("k", 0, 1.0F);
  }
  EXPECT_EQ(shared.history("k", 0), (std::vector<float>{100000}));
}

TEST(QuantityHistoryTracker, RefusesStoredSketchesThatDoNotMatchTheirSizes) {
  auto saved = std::make_shared<QuantityHistoryTracker>(1, 2, TrackingGranularity::Weekly, 1, 2);
  saved->rollWindow(kWeek);
  saved->increment("k", kWeek, 4);
  const std::string bytes = testing::binaryBytes(saved);
  auto loaded = testing::pointerFromBinaryBytes<QuantityHistoryTracker>(bytes);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->windowStart(), kWeek);
  EXPECT_EQ(loaded->history("k", 2 * kWeek), saved->history("k", 2 * kWeek));
  EXPECT_EQ(loaded->lookahead(), 1u);

  // After the pointer id: 24 bytes of fields, then current's rows, range and
  // counter count.
  constexpr size_t kRowsAt = 4 + 24;
  constexpr size_t kCountAt = kRowsAt + 4 + 8;
  auto edited = [&](size_t at, uint64_t value, size_t width, size_t drop) {
    std::string copy = bytes;
    std::memcpy(copy.data() + at, &value, width);
    // The counters start right after the 8-byte count. Dropping 4 bytes removes one float, so a
    // count changed to 1 still fits the bytes that follow and contradicts just the rows and range.
    copy.erase(kCountAt + 8, drop);
    return copy;
  };
  // One row of two counters needs a count of 2. The edits set the count to 1, the rows to 0 and to
  // 2, the granularity to 4, which is refused above as well, and the seconds to 1000 where a week
  // has 604800.
  for (const std::string& damaged :
       {edited(kCountAt, 1, 8, 4), edited(kRowsAt, 0, 4, 0), edited(kRowsAt, 2, 4, 0),
        edited(4, 4, 4, 0), edited(8, 1000, 4, 0)}) {
    EXPECT_THROW(testing::pointerFromBinaryBytes<QuantityHistoryTracker>(damaged),
                 std::invalid_argument);
  }
}

// Every row's history holds history_length sums, so a length the machine
// cannot give is refused, built or loaded, before any row.
TEST(QuantityHistoryTracker, RefusesHistoriesTheMachineCannotGive) {
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  std::string stored = testing::binaryBytes(
      std::make_shared<QuantityHistoryTracker>(1, 2, TrackingGranularity::Weekly, 1, 2));
  // After the pointer id, the granularity, its seconds and the lookahead.
  constexpr uint32_t kLongest = UINT32_MAX;
  std::memcpy(stored.data() + 4 + 12, &kLongest, sizeof(kLongest));
  const std::vector<std::function<void()>> makes = {
      [] { QuantityHistoryTracker(1, UINT32_MAX, TrackingGranularity::Daily, 1, 2); },
      [&] { testing::pointerFromBinaryBytes<QuantityHistoryTracker>(stored); },
  };
  for (const auto& make : makes) {
    // 2^32 - 1 floats of 4 bytes take 17179869180 bytes, and the message counts 31 more, far above
    // the 256 MiB allowed here.
    EXPECT_TRUE(kestrin::testing::refusedWithinMemory(
        uint64_t{256} << 20, make, "Invalid parameter: history_length asks for 17179869211 bytes"));
  }
}

TEST(DateSeconds, CountsEveryFourthYearAsLeap) {
  EXPECT_EQ(dateSeconds("1970-01-01"), 0);
  EXPECT_EQ(dateSeconds("2000-03-01"), 951868800);
  EXPECT_EQ(dateSeconds("2000-02-29"), dateSeconds("2000-02-28") + kDay);
  // By the calendar 2100 has no 29 February and 1 March is 4107542400. Counting every fourth year
  // as leap puts it one day later.
  EXPECT_EQ(dateSeconds("2100-03-01"), 4107542400 + kDay);
  expectError<std::invalid_argument>(
      [] { dateSeconds("12/01/2023"); },
      "Failed to parse the string '12/01/2023'. Expected a timestamp string in the '%Y-%m-%d' "
      "format.");
}

}  // namespace
}  // namespace kestrin::dataset
