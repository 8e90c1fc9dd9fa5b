/*
 * Checks that parseFloatPrefix reads the number at the start of a text, ignores what follows it,
 * and returns nullopt when there is none or it does not fit a float.
 */
#include "utils/NumberParsing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::util {
namespace {

TEST(ParseFloatPrefix, ReadsTheLeadingNumberAsStrtofDoes) {
  struct Case {
    std::string text;
    std::optional<float> value;
  };
  // 1e39 exceeds the largest float, about 3.4e38, and gives nullopt, whereas a spelled-out
  // infinity below is a value.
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
  EXPECT_EQ(parseFloatPrefix("Infinity"), INFINITY);
  EXPECT_EQ(parseFloatPrefix("-inf"), -INFINITY);
  // NaN equals nothing, itself included, so it cannot join the table.
  EXPECT_TRUE(std::isnan(*parseFloatPrefix("NaN")));
}

}  // namespace
}  // namespace kestrin::util
