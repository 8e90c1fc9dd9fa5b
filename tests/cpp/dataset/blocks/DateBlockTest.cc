/*
 * These tests fix how a date cell becomes four positions in a vector of 77, and how such a
 * position is turned back into words. The vector is laid out as 7 weekdays from 0, 12 months from
 * 7, 5 weeks of the month from 19 and 53 weeks of the year from 24. Writing parses the cell and
 * throws when it does not fit the format, while explaining works from the index alone. Two free
 * functions that name days and months are checked as well.
 */
#include "dataset/blocks/DateBlock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "dataset/BlockChecks.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;
using testing::Feature;
using testing::segmentOf;

// 2024-01-15 is a Monday, position 4 because weekdays count from Thursday, the day of 1970-01-01.
// January is 7 + 0. Day 15 gives week (15 - 1) / 7 = 2, so 19 + 2 = 21 for the month and 24 + 2 =
// 26 for the year.
TEST(DateBlock, WritesDayMonthAndWeekPositions) {
  DateBlock block(ColumnIdentifier(0));
  struct Case {
    std::string text;
    std::vector<uint32_t> positions;
  };
  // 2024-12-31 is day 366 of its year, and 365 / 7 = 52 reaches the last position, 76. For
  // 2024-02-31 the weekday is that of March 2, a Saturday, while the month stays February. Leading
  // blanks, single-digit parts and text after the date are accepted.
  for (const auto& [text, positions] : std::vector<Case>{{"2024-01-15", {4, 7, 21, 26}},
                                                         {"1970-01-01", {0, 7, 19, 24}},
                                                         {"2024-03-01", {1, 9, 19, 32}},
                                                         {"2023-03-01", {6, 9, 19, 32}},
                                                         {"2024-12-31", {5, 18, 23, 76}},
                                                         {"2024-02-31", {2, 8, 23, 32}},
                                                         {"2024-1-5", {1, 7, 19, 24}},
                                                         {" 2024-01-15 10:30:00", {4, 7, 21, 26}},
                                                         {"2100-02-28", {3, 8, 22, 32}},
                                                         {"2100-03-01", {5, 9, 19, 32}},
                                                         // Past 2106-02-07 the 32-bit seconds wrap.
                                                         {"2106-02-08", {1, 8, 20, 29}},
                                                         {"1969-12-31", {2, 18, 23, 76}}}) {
    std::vector<Feature> expected;
    // The expected positions are listed in the order of the layout, and each has the value 1.
    for (uint32_t position : positions) {
      expected.emplace_back(position, 1.0F);
    }
    EXPECT_EQ(segmentOf(block, {text}), expected) << text;
  }
  EXPECT_EQ(block.featureDim(), 77u);
  EXPECT_FALSE(block.isDense());
}

TEST(DateBlock, RefusesTextsThatAreNotDates) {
  DateBlock block(ColumnIdentifier(0));
  // Month 13 and day 32 are out of range for any date, whereas day 31 in February passes because
  // the day is not checked against its month. An empty cell is refused, not skipped.
  for (const std::string text : {"15/01/2024", "2024-13-01", "2024-01-32", ""}) {
    expectError<std::invalid_argument>([&] { segmentOf(block, {text}); },
                                       "Failed to parse the string '" + text +
                                           "'. Expected a timestamp string in the '%Y-%m-%d' "
                                           "format.");
  }
}

TEST(DateBlock, ExplainsWhatAPositionMeans) {
  // A name without a column number is enough here, because explaining does not read the cell. The
  // row holds "not a date" to show that.
  DateBlock block(ColumnIdentifier(std::string("day")));
  const std::vector<std::string> fields{"not a date"};
  const RowSampleRef row(fields);
  struct Case {
    uint32_t index;
    std::string keyword;
  };
  // The indices sit at the edges of the four ranges, so moving an offset by one would change a
  // keyword. Week positions share one keyword per range and do not say which week it is.
  for (const auto& [index, keyword] : std::vector<Case>{{0, "Thursday"},
                                                        {3, "Sunday"},
                                                        {6, "Wednesday"},
                                                        {7, "January"},
                                                        {18, "December"},
                                                        {19, "week_of_month"},
                                                        {23, "week_of_month"},
                                                        {24, "week_of_year"},
                                                        {76, "week_of_year"}}) {
    const Explanation explanation = block.explainFeature(index, row);
    EXPECT_EQ(explanation.keyword, keyword) << index;
    EXPECT_EQ(explanation.column_name, "day");
  }
  // 77 equals featureDim(), so it is the first index past the end.
  expectError<std::invalid_argument>([&] { block.explainFeature(77, row); },
                                     "index is out of bounds for date block.");
}

// dayOfWeekName counts from Sunday, while the block's positions count from Thursday. Position p
// therefore names day (p + 4) % 7: position 0 gives 4, Thursday, and position 3 gives 0, Sunday.
// Months count from 0 in both.
TEST(DateBlock, NamesDaysAndMonths) {
  EXPECT_EQ(dayOfWeekName(0), "Sunday");
  EXPECT_EQ(dayOfWeekName(6), "Saturday");
  EXPECT_EQ(monthName(11), "December");
  expectError<std::invalid_argument>([] { dayOfWeekName(7); },
                                     "Day number must be between 0 and 6. Received 7.");
  expectError<std::invalid_argument>([] { monthName(12); },
                                     "Month number must be between 0 and 11. Received 12.");
}

}  // namespace
}  // namespace kestrin::dataset
