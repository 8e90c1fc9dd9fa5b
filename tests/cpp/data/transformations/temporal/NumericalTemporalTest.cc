/*
 * Checks sums of a user's values over fixed time intervals: each row yields a window of
 * history_len sums, oldest first, shifted to mean zero and scaled to unit length. The sums are
 * stored per user in the State under the tracker name "counts", one record per interval, and
 * records that fall out of the window are dropped. Order is judged by interval, not by exact time.
 * Other tests cover which settings the constructor and a stored tree refuse, windows too large for
 * memory, the lag, and the saved forms.
 */
#include "data/transformations/temporal/NumericalTemporal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ArchiveEdits.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/SavedForms.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"

namespace kestrin::data {
namespace {

using testing::arrayRows;
using testing::expectError;
using CountQueue = std::deque<CountHistoryRecord>;

ColumnMap amounts(std::vector<float> values, std::vector<int64_t> timestamps) {
  // Every row belongs to user "A". The count is read before values is moved into its column.
  std::vector<std::string> users(values.size(), "A");
  return ColumnMap({{"user", ValueColumn<std::string>::make(std::move(users))},
                    {"amount", ValueColumn<float>::make(std::move(values))},
                    {"time", ValueColumn<int64_t>::make(std::move(timestamps))}});
}

// Intervals are 10 wide, and the history is always updated.
NumericalTemporal window(uint64_t history_len = 3, bool include_current_row = false,
                         int64_t lag = 0) {
  return NumericalTemporal("user", "amount", "time", "sums", "counts", history_len, 10, true,
                           include_current_row, lag);
}

void expectRows(const ColumnMap& columns, const std::vector<std::vector<float>>& expected) {
  const auto rows = arrayRows<float>(columns, "sums");
  // The sizes are asserted before indexing, so a wrong shape ends the helper instead of reading
  // past a row. The tolerance suits expected values rounded to four places.
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t row = 0; row < rows.size(); row++) {
    ASSERT_EQ(rows[row].size(), expected[row].size());
    for (size_t i = 0; i < rows[row].size(); i++) {
      EXPECT_NEAR(rows[row][i], expected[row][i], 1e-4) << row << ", " << i;
    }
  }
}

TEST(NumericalTemporal, NormalisesTheWindowSumsOfEachKey) {
  State state;
  // The times fall in intervals 0, 1, 1 and 3, and a window ends with the row's own interval. The
  // second row sees sums 0, 1, 0 because its own 2 is left out; the third sees 0, 1, 2, with mean
  // 1 and length sqrt(2), giving -0.7071, 0, 0.7071. The last covers intervals 1 to 3 with 6, 0,
  // 0.
  expectRows(window().apply(amounts({1, 2, 4, 1}, {5, 15, 17, 31}), state),
             {{0, 0, 0},
              {-0.4082F, 0.8165F, -0.4082F},
              {-0.7071F, 0, 0.7071F},
              {0.8165F, -0.4082F, -0.4082F}});
  // Records hold the sum and then the interval. 2 and 4 are merged into 6, and interval 0 is gone
  // because the last window starts at 1.
  EXPECT_EQ(state.countHistoryTrackers()["counts"]["A"], (CountQueue{{6, 1}, {1, 3}}));

  State fresh;
  // A single sum minus its own mean is 0, and a window of length zero stays 0 instead of becoming
  // NaN.
  expectRows(window(1).apply(amounts({3, 5}, {1, 2}), fresh), {{0}, {0}});
  State own;
  // The row's own value alone: (-v/3, -v/3, 2v/3) scaled to unit length.
  expectRows(window(3, true).apply(amounts({3}, {-5}), own), {{-0.4082F, -0.4082F, 0.8165F}});
  // Time -5 is stored under interval 0, since dividing by 10 truncates towards zero.
  EXPECT_EQ(own.countHistoryTrackers()["counts"]["A"], (CountQueue{{3, 0}}));
}

TEST(NumericalTemporal, RefusesEarlierIntervalsAndBadSettings) {
  State state;
  window().apply(amounts({1, 2, 4, 1}, {5, 15, 17, 31}), state);
  // Time 5 lies in interval 0 while the newest record is in interval 3; the message shows both as
  // time ranges.
  expectError<std::invalid_argument>(
      [&] { window().apply(amounts({1}, {5}), state); },
      "Expected increasing timestamps for each tracking key. Found timestamp in the interval [0, "
      "10) after seeing timestamp in the interval [30, 40) for tracking key 'A'.");
  // Time 30 is earlier than the recorded 31, but both are in interval 3, so it is accepted.
  EXPECT_NO_THROW(window().apply(amounts({1}, {30}), state));

  expectError<std::invalid_argument>([] { window(3, false, -1); }, "time_lag must be > 0.");
  expectError<std::invalid_argument>([] { window(3, true, 1); },
                                     "time_lag must be 0 if include_current_row=True.");
  // An empty window is refused only where the row's own value would go.
  expectError<std::invalid_argument>([] { window(0, true); },
                                     "Invalid parameter: history_len must be greater than 0.");
  State empty_windows;
  // Without the own value a zero-length window is allowed and gives an empty output row for each
  // input row.
  expectRows(window(0).apply(amounts({1, 2}, {5, 15}), empty_windows), {{}, {}});
  expectError<std::invalid_argument>(
      [] { NumericalTemporal("u", "v", "t", "o", "k", 3, 0, true, false, 0); },
      "Invalid parameter: interval_len must be greater than 0.");

  auto tree = window().toArchive();
  // The interval length is checked on loading as well, and negative lengths are refused like zero.
  expectError<std::invalid_argument>(
      [&] { NumericalTemporal{*testing::withEntry(tree, "interval_len", ar::int64(-10))}; },
      "Invalid parameter: interval_len must be greater than 0.");
  // This tree leaves the current row out, so a zero window loads; the one below includes it and is
  // refused.
  EXPECT_NO_THROW(NumericalTemporal{*testing::withEntry(tree, "history_len", ar::u64(0))});
  expectError<std::invalid_argument>(
      [&] {
        NumericalTemporal{
            *testing::withEntry(window(3, true).toArchive(), "history_len", ar::u64(0))};
      },
      "Invalid parameter: history_len must be greater than 0.");
  // A stored lag is taken as it is.
  EXPECT_NO_THROW(NumericalTemporal{*testing::withEntry(tree, "interval_lag", ar::int64(-2))});
}

// Each output row holds history_len floats: a window too long for memory is
// still a setting the constructor takes, and fails only where its rows would
// be made.
TEST(NumericalTemporal, RowsTooLargeForMemoryFailWhereTheyWouldBeMade) {
  // Two rows of 2^38 floats at 4 bytes each come to 2^41 bytes, past the limit in the message. For
  // UINT64_MAX the byte count does not even fit 64 bits, yet it must give the same error.
  for (const uint64_t history_len : {uint64_t{1} << 38, UINT64_MAX}) {
    SCOPED_TRACE(history_len);
    const auto huge = std::make_shared<NumericalTemporal>(
        "user", "amount", "time", "sums", "counts", history_len, 10, true, false, 0);
    for (const auto& form : testing::rebuiltForms(huge, false)) {
      State state;
      expectError<std::invalid_argument>(
          [&] {
            form->apply(amounts({1, 2}, {5, 15}), state);
          },
          "Invalid parameter: history_len asks for more than 2^40 bytes.");
      // The refusal comes before any history is touched, so the State has no tracker.
      EXPECT_TRUE(state.countHistoryTrackers().empty());
    }
  }

  constexpr size_t kLong = (size_t{1} << 20) + 1;
  State state;
  const auto rows = arrayRows<float>(window(kLong).apply(amounts({1, 2}, {5, 15}), state), "sums");
  ASSERT_EQ(rows.size(), 2u);
  // The first row has no earlier values, so its window is exactly zero.
  EXPECT_EQ(rows[0], std::vector<float>(kLong, 0.0F));
  ASSERT_EQ(rows[1].size(), kLong);
  // The first row's value, in the second-newest interval, against the mean.
  EXPECT_NEAR(rows[1][kLong - 2], 1.0F, 1e-3);
  // The newest interval holds just the row's own value, which is left out. What remains is minus
  // the mean, about -1e-6.
  EXPECT_NEAR(rows[1].back(), 0.0F, 1e-5);
}

TEST(NumericalTemporal, TheLagShiftsTheWindowBack) {
  State state;
  // The lag counts intervals, not time units: the row at time 25 is in interval 2, so with lag 1
  // its window covers intervals 0 and 1 with sums 1 and 2.
  auto lagged = NumericalTemporal("user", "amount", "time", "sums", "counts", 2, 10, true, false, 1)
                    .apply(amounts({1, 2, 4}, {5, 15, 25}), state);
  // Each row sees the two intervals before its own: [0, 1], then [1, 2].
  expectRows(lagged, {{0, 0}, {-0.7071F, 0.7071F}, {-0.7071F, 0.7071F}});
}

TEST(NumericalTemporal, TreeKeepsTheLagUnderIntervalLag) {
  const auto original = std::make_shared<NumericalTemporal>("user", "amount", "time", "sums",
                                                            "counts", 4, 7, false, false, 2);
  auto tree = original->toArchive();
  EXPECT_EQ(tree->getAs<std::string>("type"), "numerical_temporal");
  EXPECT_EQ(tree->getAs<int64_t>("interval_lag"), 2);
  EXPECT_EQ(tree->getAs<int64_t>("interval_len"), 7);
  EXPECT_FALSE(tree->contains("time_lag"));
  for (const auto& form : testing::rebuiltForms(original, false)) {
    State state;
    // No earlier values means a zero row, and its four entries show that the window length was
    // restored.
    expectRows(form->apply(amounts({1}, {3}), state), {{0, 0, 0, 0}});
  }

  State state;
  const auto row = amounts({1}, {3});
  ExplanationMap explanations(row);
  // Explanations are refused with an error instead of leaving the map empty.
  expectError<std::runtime_error>([&] { original->buildExplanationMap(row, state, explanations); },
                                  "RCA is not supported for this transformation.");
}

}  // namespace
}  // namespace kestrin::data
