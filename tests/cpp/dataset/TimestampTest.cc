/*
 * Checks how parseTimestamp turns a text and a strptime-style format into a std::tm. Accepted
 * texts are compared field by field, including fields the format does not name, which must stay 0.
 * Refused texts must throw an exception that quotes both the text and the format.
 */
#include "dataset/Timestamp.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"

namespace kestrin::dataset {
namespace {

struct Fields {
  int year;  // since 1900
  // Counted from 0 as in std::tm, so May is 4.
  int month;
  int day;
  int hour;
};

TEST(ParseTimestamp, SetsOnlyTheFieldsTheFormatNames) {
  struct Case {
    std::string text;
    std::string format;
    Fields fields;
  };
  // Text after the match and spaces before it are ignored, and "1" serves as well as "01". The day
  // is not checked against the month, so February 31 is kept as it is. "%Y-%m" leaves the day at
  // 0, which is no real day.
  for (const auto& [text, format, fields] : std::vector<Case>{
           {"2023-05-07", "%Y-%m-%d", {123, 4, 7, 0}},
           {"2023-05-07 extra", "%Y-%m-%d", {123, 4, 7, 0}},
           {"  2024-01-05", "%Y-%m-%d", {124, 0, 5, 0}},
           {"2024-1-5", "%Y-%m-%d", {124, 0, 5, 0}},
           {"2024-02-31", "%Y-%m-%d", {124, 1, 31, 0}},
           {"1970-01-02 12:00:00", "%Y-%m-%d %H:%M:%S", {70, 0, 2, 12}},
           {"12/31/1999", "%m/%d/%Y", {99, 11, 31, 0}},
           {"2024-03", "%Y-%m", {124, 2, 0, 0}},
       }) {
    const std::tm parsed = parseTimestamp(text, format);
    EXPECT_EQ(parsed.tm_year, fields.year) << text;
    EXPECT_EQ(parsed.tm_mon, fields.month) << text;
    EXPECT_EQ(parsed.tm_mday, fields.day) << text;
    EXPECT_EQ(parsed.tm_hour, fields.hour) << text;
    // 2024-01-05 was a Friday, weekday 5, so a 0 here shows that the weekday is not worked out
    // from the date.
    EXPECT_EQ(parsed.tm_wday, 0) << text;
    EXPECT_EQ(parsed.tm_yday, 0) << text;
  }
}

TEST(ParseTimestamp, KeepsTheWeekdayAndYearDayOnlyWhenTheFormatReadsThem) {
  const std::tm named = parseTimestamp("Fri 2024-01-05 005", "%a %Y-%m-%d %j");
  EXPECT_EQ(named.tm_wday, 5);
  // %j counts days from 1 but tm_yday from 0, so "005" is stored as 4.
  EXPECT_EQ(named.tm_yday, 4);
  EXPECT_EQ(named.tm_mday, 5);
}

TEST(ParseTimestamp, RefusesTextsThatDoNotMatchTheFormat) {
  for (const auto& [text, format] : std::vector<std::pair<std::string, std::string>>{
           {"x", "%Y-%m-%d"},
           {"", "%Y-%m-%d"},
           {"2023-13-01", "%Y-%m-%d"},
           {"2024-01-32", "%Y-%m-%d"},
           {"2024-00-05", "%Y-%m-%d"},
           {"2024/01/05", "%Y-%m-%d"},
           {"1970-01-02", "%Y-%m-%d %H:%M:%S"},
           {"2024-01", "%Y-%m-%d"},
       }) {
    testing::expectError<std::invalid_argument>([&] { parseTimestamp(text, format); },
                                                "Failed to parse the string '" + text +
                                                    "'. Expected a timestamp string in the '" +
                                                    format + "' format.");
  }
}

}  // namespace
}  // namespace kestrin::dataset
