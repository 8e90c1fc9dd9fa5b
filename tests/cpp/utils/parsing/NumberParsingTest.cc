/*
 * Pins down how the prefix parsers treat text that starts with a number and may go on with
 * something else. The tests are tables of text and expected value, run through one parser at a
 * time. What differs between the parsers is how they report trouble: an empty optional, a
 * saturated value, or an exception with a fixed message. The overloads that take an end pointer
 * also tell the caller where to resume.
 */
#include "utils/parsing/NumberParsing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"

namespace kestrin::util {
namespace {

TEST(ParseFloatPrefix, ReadsTheLeadingNumberAsStrtofDoes) {
  struct Case {
    std::string text;
    std::optional<float> value;
  };
  // Overflow counts as no value here: 1e38 fits a float, whose largest value is about 3.4e38,
  // while 1e39 does not. Hexadecimal is read too, so "0x10" is 16.
  for (const auto& [text, value] : std::vector<Case>{
           {"12abc", 12.0F},
           {" \t\n3.5", 3.5F},
           {"+2", 2.0F},
           {"-0.25e1x", -2.5F},
           {"1.5,7", 1.5F},
           {"0x10", 16.0F},
           {"1e38", 1e38F},
           {"abc", std::nullopt},
           {"", std::nullopt},
           {"  ", std::nullopt},
           {"-", std::nullopt},
           {"e5", std::nullopt},
           {"1e39", std::nullopt},
           {"-1e39", std::nullopt},
       }) {
    EXPECT_EQ(parseFloatPrefix(text), value) << text;
  }
  // A written infinity is a value, unlike a number that overflows to one.
  EXPECT_EQ(parseFloatPrefix("Infinity"), INFINITY);
  EXPECT_EQ(parseFloatPrefix("-inf"), -INFINITY);
  // NaN never equals itself, so an equality check could not pass.
  EXPECT_TRUE(std::isnan(*parseFloatPrefix("NaN")));
}

TEST(ReadFloatPrefix, KeepsStrtofsValueOutsideTheFloatRange) {
  struct Case {
    std::string text;
    std::optional<float> value;
  };
  // Unlike parseFloatPrefix, this reader keeps the result of a number out of range: infinity with
  // the sign of the text, or 0 when it is too small. Only text without a number gives no value.
  for (const auto& [text, value] : std::vector<Case>{{" 7.5kg", 7.5F},
                                                     {"1e40", INFINITY},
                                                     {"-1e40", -INFINITY},
                                                     {"1e-50", 0.0F},
                                                     {"abc", std::nullopt},
                                                     {"", std::nullopt}}) {
    EXPECT_EQ(readFloatPrefix(text), value) << text;
  }
}

TEST(ParseUnsignedPrefix, ReadsTheLeadingDecimalAsStrtoulDoes) {
  struct Case {
    std::string text;
    uint64_t value;
  };
  // A minus sign negates modulo 2^64, so "-2" becomes 2^64 - 2. Digits past 64 bits saturate at
  // UINT64_MAX whatever the sign. Text without digits gives 0, which the caller cannot tell from a
  // written zero.
  for (const auto& [text, value] : std::vector<Case>{{" 7x", 7},
                                                     {"+3", 3},
                                                     {"-1", UINT64_MAX},
                                                     {"-2", UINT64_MAX - 1},
                                                     {"18446744073709551615", UINT64_MAX},
                                                     {"99999999999999999999", UINT64_MAX},
                                                     {"-99999999999999999999", UINT64_MAX},
                                                     {"abc", 0},
                                                     {"", 0}}) {
    EXPECT_EQ(parseUnsignedPrefix(text), value) << text;
  }
}

TEST(ParseInt64Prefix, ReadsTheLeadingDecimalAsStollDoes) {
  struct Case {
    std::string text;
    int64_t value;
  };
  // Only base 10 is read, so "0x10" stops at the x and gives 0, and "3.9" stops at the point.
  for (const auto& [text, value] : std::vector<Case>{
           {"120", 120},
           {" \t-5x", -5},
           {"+7\r", 7},
           {"0x10", 0},
           {"3.9", 3},
           {"9223372036854775807", INT64_MAX},
           {"-9223372036854775808", INT64_MIN},
       }) {
    EXPECT_EQ(parseInt64Prefix(text), value) << text;
  }
  for (const std::string text : {"", " ", "abc", "-", "\r"}) {
    testing::expectError<std::invalid_argument>([&] { parseInt64Prefix(text); },
                                                "stoll: no conversion");
  }
  // One past either end of the range; unlike the unsigned parser, this one throws instead of
  // saturating.
  for (const std::string text : {"9223372036854775808", "-9223372036854775809"}) {
    testing::expectError<std::out_of_range>([&] { parseInt64Prefix(text); }, "stoll: out of range");
  }
}

TEST(ParseInt32Prefix, ReadsTheLeadingIntegerAndFailsAsStoiDoes) {
  struct Case {
    std::string text;
    int32_t value;
  };
  for (const auto& [text, value] : std::vector<Case>{
           {" 7;8", 7},
           {"-1", -1},
           {"+12 ", 12},
           {"2147483647", INT32_MAX},
           {"-2147483648", INT32_MIN},
       }) {
    EXPECT_EQ(parseInt32Prefix(text), value) << text;
  }
  for (const std::string text : {"", "abc", "-", " x7"}) {
    testing::expectError<std::invalid_argument>([&] { parseInt32Prefix(text); },
                                                "stoi: no conversion");
  }
  // The last text does not fit 64 bits either, and must still fail as out of range with the stoi
  // wording.
  for (const std::string text : {"2147483648", "-2147483649", "99999999999999999999"}) {
    testing::expectError<std::out_of_range>([&] { parseInt32Prefix(text); }, "stoi: out of range");
  }
}

TEST(ParseIntegerPrefix, ReadsTheLeadingDecimalIntegerAsStrtollDoes) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  // Overflow and missing digits both give an empty optional, so a caller cannot tell them apart.
  for (const auto& [text, value] : std::vector<Case>{
           {"42", 42},
           {" \t42", 42},
           {"+42", 42},
           {"42abc", 42},
           {"-7", -7},
           {"0x1A", 0},
           {"1.9", 1},
           {"9223372036854775807", INT64_MAX},
           {"-9223372036854775808", INT64_MIN},
           {"9223372036854775808", std::nullopt},
           {"abc", std::nullopt},
           {"", std::nullopt},
           {"-", std::nullopt},
           {" +", std::nullopt},
       }) {
    EXPECT_EQ(parseIntegerPrefix(text), value) << text;
  }
}

TEST(ParseUnsignedPrefix, ReadsTheLeadingDecimalAsStrtoulDoesAndReportsTheEnd) {
  struct Case {
    std::string text;
    uint64_t value;
    size_t consumed;
  };
  // Skipped white space counts as consumed only when a number follows: " \t7,8" gives 2 + 1 = 3,
  // but "  " gives 0. An overflowing number is still consumed whole, all 20 digits of it.
  for (const auto& [text, value, consumed] : std::vector<Case>{
           {"42:1", 42, 2},
           {" \t7,8", 7, 3},
           {"+3", 3, 2},
           {"-1", UINT64_MAX, 2},
           {"18446744073709551616", UINT64_MAX, 20},
           {"x1", 0, 0},
           {"  ", 0, 0},
           {"", 0, 0},
       }) {
    const char* end = nullptr;
    EXPECT_EQ(parseUnsignedPrefix(text.c_str(), end), value) << text;
    EXPECT_EQ(end - text.c_str(), consumed) << text;
  }
}

TEST(ParseFloatPrefix, ReportsWhereTheNumberEnds) {
  const std::string text = " 0.5 2";
  const char* end = nullptr;
  EXPECT_EQ(parseFloatPrefix(text.c_str(), end), 0.5F);
  // One space and the three characters of "0.5" put the end at offset 4, on the second space;
  // offset 5 is then the "2".
  EXPECT_EQ(end - text.c_str(), 4);
  EXPECT_EQ(parseFloatPrefix(text.c_str() + 5, end), 2.0F);
  EXPECT_EQ(parseFloatPrefix("y", end), std::nullopt);
}

}  // namespace
}  // namespace kestrin::util
