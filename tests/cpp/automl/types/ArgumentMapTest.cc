/*
 * Checks a map of named options whose values keep the type they were stored with. A read names the
 * wanted type, a label for the error text and optionally a default; the default covers an absent
 * key but not a value of another type.
 */
#include "automl/types/ArgumentMap.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrin::automl::pax {
namespace {

// The explicit types decide which alternative is stored, and get matches on it without converting.
// 4294967295 is the largest uint32_t, so a detour through a signed integer or a float would show.
ArgumentMap sampleOptions() {
  ArgumentMap options;
  options.set("lookahead", 2.5f);
  options.set("contextual_columns", uint32_t{1});
  options.set("input_dim", uint32_t{4294967295});
  options.set("use_tanh", true);
  options.set("time_granularity", std::string("w"));
  options.set("n_grams", std::vector<int32_t>{3, 4});
  return options;
}

TEST(ArgumentMapTest, StoredValuesOfTheAskedType) {
  const ArgumentMap options = sampleOptions();
  EXPECT_EQ(options.get<uint32_t>("input_dim", "integer"), 4294967295u);
  EXPECT_FLOAT_EQ(options.get<float>("lookahead", "float"), 2.5f);
  // The stored true wins over the default false.
  EXPECT_TRUE(options.get<bool>("use_tanh", "boolean", false));
  EXPECT_EQ(options.get<std::string>("time_granularity", "str"), "w");
  EXPECT_EQ(options.get<std::vector<int32_t>>("n_grams", "List[int]"),
            (std::vector<int32_t>{3, 4}));
}

TEST(ArgumentMapTest, AbsentKeyGivesTheDefault) {
  const ArgumentMap options = sampleOptions();
  EXPECT_FALSE(options.contains("fhr"));
  EXPECT_TRUE(options.contains("lookahead"));
  EXPECT_EQ(options.get<uint32_t>("fhr", "integer", 100000), 100000u);
  EXPECT_EQ(options.get<std::string>("dataset_size", "string", "medium"), "medium");
}

TEST(ArgumentMapTest, RefusesOtherAlternativesAndMissingValues) {
  const ArgumentMap options = sampleOptions();
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { options.get<uint32_t>("lookahead", "integer", 0); },
       "Expected parameter 'lookahead' to have type integer."},
      {[&] { options.get<bool>("contextual_columns", "boolean", false); },
       "Expected parameter 'contextual_columns' to have type boolean."},
      // An int is not a float and a bool is not an int, even with a default.
      {[&] { options.get<float>("input_dim", "float", 1.0f); },
       "Expected parameter 'input_dim' to have type float."},
      {[&] { options.get<uint32_t>("use_tanh", "integer", 1); },
       "Expected parameter 'use_tanh' to have type integer."},
      {[&] { options.get<uint32_t>("fhr", "integer"); }, "No value specified for parameter 'fhr'."},
  };
  // Compares the whole message, so both the key and the type label must appear in it. An exception
  // of another type is not caught here and fails the test.
  for (const auto& [call, message] : cases) {
    SCOPED_TRACE(message);
    try {
      call();
      // Reached when the call returned normally; it records the failure and lets the remaining
      // cases run.
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

}  // namespace
}  // namespace kestrin::automl::pax
