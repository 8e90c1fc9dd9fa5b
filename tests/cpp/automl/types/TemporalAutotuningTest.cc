/*
 * Checks how tracked column names are expanded into temporal configurations for each key column. A
 * categorical name becomes several history sizes, a numerical name one history sized from the
 * lookahead, and a configuration given explicitly is passed through. The cases share one table of
 * column types and also cover names that cannot be tracked and lookaheads that are too large.
 */
#include "automl/types/TemporalAutotuning.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "automl/TrackingTable.h"
#include "automl/types/DataTypes.h"
#include "common/ExpectError.h"

namespace kestrin::automl {
namespace {

using testing::expectError;

// Adds a text column, which is neither numerical nor categorical, so that the refusal of such
// columns can be tested.
ColumnDataTypes table() {
  ColumnDataTypes types = testing::trackingTable();
  types["text"] = std::make_shared<TextDataType>("words", "none", true);
  return types;
}

TEST(TemporalAutotuningTest, CategoricalColumnGetsFiveHistories) {
  const auto tuned = autotuneTemporalRelationships(table(), {{"user", {"item"}}}, 3);
  std::vector<TemporalConfig> expected;
  // One name becomes five configurations in this order, and the last flag is set just for the
  // history of 5.
  for (uint32_t n : {1, 2, 5, 10, 25}) {
    expected.push_back(TemporalConfig::categorical("item", n, false, n == 5));
  }
  EXPECT_EQ(tuned, (TemporalRelationships{{"user", expected}}));
}

TEST(TemporalAutotuningTest, NumericalHistoryFollowsLookahead) {
  // The history is 4 times the lookahead, with 0 treated as 1, so 0 and 1 both give 4 and 2 gives
  // 8. The last row is the largest lookahead that fits: 4 * (2^30 - 1) = 4294967292.
  for (const auto& [lookahead, history] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0, 4}, {1, 4}, {2, 8}, {(1U << 30) - 1, 4294967292U}}) {
    const auto tuned = autotuneTemporalRelationships(table(), {{"user", {"amount"}}}, lookahead);
    EXPECT_EQ(tuned,
              (TemporalRelationships{{"user", {TemporalConfig::numerical("amount", history)}}}))
        << lookahead;
  }
}

// A history longer than 32 bits count would wrap around to a short one (0
// windows at 2^30, 4294967292 at 2^32 - 1).
TEST(TemporalAutotuningTest, RefusesLookaheadsWhoseHistoryDoesNotFit) {
  for (uint32_t lookahead : {1U << 30, 0xFFFFFFFFU}) {
    expectError<std::invalid_argument>(
        [&] {
          // A valid categorical name ahead of "amount" does not prevent the refusal.
          autotuneTemporalRelationships(table(), {{"user", {"item", "amount"}}}, lookahead);
        },
        "Invalid parameter: lookahead must be less than 2^30, so that a history of 4 * lookahead "
        "windows fits in 32 bits.");
    // Only a numerical column's history depends on it.
    EXPECT_EQ(autotuneTemporalRelationships(table(), {{"user", {"item"}}}, lookahead).size(), 1u);
  }
}

TEST(TemporalAutotuningTest, ExplicitConfigurationsPassUnchanged) {
  const TemporalConfig explicit_config = TemporalConfig::numerical("amount", 7, true);
  // The text column passes here although its bare name would be refused, because an explicit
  // configuration is not checked against the column's type. A key with nothing to track, "empty",
  // is left out of the result.
  const auto tuned = autotuneTemporalRelationships(
      table(),
      {{"user", {TemporalConfig::categorical("text", 3, true, true), explicit_config}},
       {"empty", {}}},
      0);
  EXPECT_EQ(tuned,
            (TemporalRelationships{
                {"user", {TemporalConfig::categorical("text", 3, true, true), explicit_config}}}));
  EXPECT_TRUE(autotuneTemporalRelationships(table(), {}, 0).empty());
}

TEST(TemporalAutotuningTest, RefusesUntrackableNames) {
  // "text" exists in the table but has the wrong type, while "x" below is absent from it; the two
  // get different messages.
  expectError<std::invalid_argument>(
      [] {
        autotuneTemporalRelationships(table(), {{"user", {"text"}}}, 0);
      },
      "text is neither numerical nor categorical. Only numerical and categorical columns can be "
      "tracked temporally.");
  expectError<std::invalid_argument>(
      [] {
        autotuneTemporalRelationships(table(), {{"user", {"item", "x"}}}, 0);
      },
      "The tracked column 'x' is not found in data_types.");
}

TEST(TemporalAutotuningTest, ConfigurationsReadOnlyAsTheirKind) {
  // Each accessor returns the settings of its own kind and throws for the other, so callers need
  // to know the kind before they ask.
  const TemporalConfig categorical = TemporalConfig::categorical("item", 4, true, true);
  EXPECT_EQ(categorical.asCategorical().track_last_n, 4U);
  EXPECT_TRUE(categorical.asCategorical().use_metadata);
  EXPECT_EQ(TemporalConfig::numerical("amount", 6).asNumerical().history_length, 6U);
  expectError<std::invalid_argument>(
      [&] { categorical.asNumerical(); },
      "[TemporalConfig] Tried to cast non-numerical config as a numerical config.");
  expectError<std::invalid_argument>(
      [] { TemporalConfig::numerical("amount", 6).asCategorical(); },
      "[TemporalConfig] Tried to cast non-categorical config as a categorical config.");
}

}  // namespace
}  // namespace kestrin::automl
