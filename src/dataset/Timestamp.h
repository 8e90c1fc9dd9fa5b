#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kestrin::dataset {

// The calendar fields that the strptime-style `format` reads from the start
// of `text`, in the classic locale whatever the process's locale; every other
// field stays 0 (day of the week and day of the year are not derived). Text
// after what the format consumes is ignored. A text that does not match,
// including one that ends before the format does, fails with
// std::invalid_argument "Failed to parse the string '<text>'. Expected a
// timestamp string in the '<format>' format.".
std::tm parseTimestamp(std::string_view text, const std::string& format);

// The calendar of the date features and timestamp casts: every year divisible
// by 4 is a leap year, so counts match the Gregorian calendar from 1901
// through 2099 and run one day ahead from 2100-03-01 on. Fields the format
// left at 0 count as such: day 0 is the day before the first of the month.

// The day of the year of the record's date, from 0.
int64_t dayOfYear(const std::tm& calendar);

// Days from 1970-01-01 to the record's date; negative before it.
int64_t daysSinceEpoch(const std::tm& calendar);

}  // namespace kestrin::dataset
