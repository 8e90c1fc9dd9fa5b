/*
 * Checks that a date string is parsed with a given format and turned into four tokens: weekday,
 * month, week of the month and week of the year. The four parts share one token space by means of
 * offsets, starting at 0, 7, 19 and 24, so a token tells both the part and its value. The
 * remaining tests cover the error for unparsable text, explanations that name the value without
 * its offset, and saved forms that must keep the format.
 */
#include "data/transformations/temporal/Date.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/BinaryBytes.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/SavedForms.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"

namespace kestrin::data {
namespace {

using testing::arrayRows;
using Rows = std::vector<std::vector<uint32_t>>;

ColumnMap dates(std::vector<std::string> rows) {
  return ColumnMap({{"day", ValueColumn<std::string>::make(std::move(rows))}});
}

TEST(Date, GivesTheFourCalendarTokensOfEachDate) {
  struct Case {
    std::string date;
    std::vector<uint32_t> tokens;
  };
  const Date date("day", "parts", "%Y-%m-%d");
  // The weekday is counted from Thursday, the day of 1970-01-01, so that date gives 0 and the day
  // before it gives 6, not -1. For 2023-07-15: Saturday is 2, July is 7 + 6 = 13, the third week
  // of the month is 19 + 2 = 21, and 195 days into the year make 24 + 195 / 7 = 51. Text after the
  // matched date is ignored.
  for (const auto& [text, tokens] : std::vector<Case>{
           {"2020-01-01", {6, 7, 19, 24}},
           {"2020-03-01", {3, 9, 19, 32}},
           {"2023-07-15", {2, 13, 21, 51}},
           {"1969-12-31", {6, 18, 23, 76}},
           {"2024-02-29", {0, 8, 23, 32}},
           {"2023-12-31", {3, 18, 23, 76}},
           {"1970-01-01 and more", {0, 7, 19, 24}},
       }) {
    auto out = date.applyStateless(dates({text}));
    EXPECT_EQ(arrayRows<uint32_t>(out, "parts"), Rows{tokens}) << text;
    // One more than the largest token: 7 weekdays + 12 months + 5 weeks of a month + 53 weeks of a
    // year = 77.
    EXPECT_EQ(out.getColumn("parts")->dim(), 77u);
  }
  // Without the day of the month it counts as 0.
  EXPECT_EQ(arrayRows<uint32_t>(Date("day", "parts", "%Y-%m").applyStateless(dates({"2020-03"})),
                                "parts"),
            (Rows{{2, 9, 19, 32}}));
}

TEST(Date, ReportsOneOfSeveralBadDates) {
  // Both bad rows hold the same text, so the expected message fits whichever of the two is
  // reported.
  std::vector<std::string> rows(500, "2020-01-01");
  rows[3] = "bad";
  rows[400] = "bad";
  testing::expectError<std::invalid_argument>(
      [&] { Date("day", "parts", "%Y-%m-%d").applyStateless(dates(rows)); },
      "Failed to parse the string 'bad'. Expected a timestamp string in the '%Y-%m-%d' format.");
}

TEST(Date, ExplainsEachPartBeforeItsOffset) {
  State state;
  const auto row = dates({"2020-01-01"});
  ExplanationMap explanations(row);
  Date("day", "parts", "%Y-%m-%d").buildExplanationMap(row, state, explanations);
  // Token 6 is a weekday as it stands. The other three are the first tokens of their parts, so 7,
  // 19 and 24 are each explained as value 0.
  EXPECT_EQ(explanations.explain("parts", 6), "day of the week = 6 from column 'day'");
  EXPECT_EQ(explanations.explain("parts", 7), "month of the year = 0 from column 'day'");
  EXPECT_EQ(explanations.explain("parts", 19), "week of the month = 0 from column 'day'");
  EXPECT_EQ(explanations.explain("parts", 24), "week of the year = 0 from column 'day'");
}

TEST(Date, SavedFormsRoundTrip) {
  const auto date = std::make_shared<Date>("day", "parts", "%d.%m.%Y");
  auto tree = date->toArchive();
  EXPECT_EQ(tree->getAs<std::string>("type"), "date");
  EXPECT_EQ(tree->getAs<std::string>("format"), "%d.%m.%Y");
  for (const auto& form : testing::rebuiltForms(date, true)) {
    // The day-first format must survive saving, since this text would not parse as year-month-day.
    // The tokens are those of 2020-01-01.
    EXPECT_EQ(arrayRows<uint32_t>(form->applyStateless(dates({"01.01.2020"})), "parts"),
              (Rows{{6, 7, 19, 24}}));
  }
  const auto bytes = testing::binaryBytes(TransformationPtr(date));
  EXPECT_NE(bytes.find("kestrin::data::Date"), std::string::npos);
  // Three strings, each behind an 8-byte length: 11 + 13 + 16 = 40 bytes, with nothing after the
  // format.
  const std::string body("\x03\0\0\0\0\0\0\0day\x05\0\0\0\0\0\0\0parts\x08\0\0\0\0\0\0\0%d.%m.%Y",
                         40);
  EXPECT_EQ(bytes.substr(bytes.size() - body.size()), body);
  testing::expectDamagedBytesRaise(date);
}

}  // namespace
}  // namespace kestrin::data
