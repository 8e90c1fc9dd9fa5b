/*
 * Checks how temporal relationships between columns are turned into a chain of preprocessing and
 * tracking steps. Most tests build a chain from a small table, then inspect step types, output
 * names and the settings in the archived steps, without running rows through them. The chain
 * starts by casting the timestamp; for each configuration it then prepares the tracked column and
 * adds the tracker that reads it. Further tests fix the order of the error checks, the special
 * treatment of the target column and the difference between the training and prediction chains.
 */
#include "automl/featurizers/TemporalTransformations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "automl/TrackingTable.h"
#include "automl/featurizers/ChainSteps.h"
#include "automl/featurizers/InputTransformations.h"
#include "automl/types/DataTypes.h"
#include "common/ExpectError.h"

namespace kestrin::automl {
namespace {

using testing::expectError;
using testing::stepTypes;

// A categorical column of strings without a delimiter, so a cell is a single value.
DataTypePtr stringCategorical() {
  return std::make_shared<CategoricalDataType>(std::nullopt, "str", std::nullopt, nullptr);
}

// trackingTable with a categorical target "label" and a numerical "score".
ColumnDataTypes table() {
  ColumnDataTypes data_types = testing::trackingTable();
  data_types["label"] = stringCategorical();
  data_types["score"] = std::make_shared<NumericalDataType>(std::pair<double, double>{0, 1});
  return data_types;
}

// Fixes "label" as the target, which the tests on tracking the target depend on. Passing
// should_update_history as false gives the chain for prediction.
TransformSeries build(const TemporalRelationships& relationships, TabularOptions options = {},
                      ColumnDataTypes data_types = table(), bool should_update_history = true) {
  return temporalTransformations(data_types, "label", relationships, options,
                                 should_update_history);
}

// Returns the archive of the first step of the given type, so it suits chains where that type
// occurs once or where the first one is meant. If there is none, it records a test failure and
// returns null.
ar::ArchivePtr stepOfType(const TransformSeries& series, const std::string& type) {
  for (const auto& step : series.transformations) {
    if (step->toArchive()->getAs<std::string>("type") == type) {
      return step->toArchive();
    }
  }
  ADD_FAILURE() << "no step " << type;
  return nullptr;
}

TEST(TemporalTransformationsTest, NoRelationshipsNeedNothing) {
  ColumnDataTypes data_types = table();
  // With no relationships, the missing timestamp column must not be an error.
  data_types.erase("date");
  EXPECT_TRUE(build({}, {}, data_types).transformations.empty());
}

// The relationships are written with "store" first, yet "product" is handled first and gets number
// 0, because the numbers follow the order of the keys and not the order of writing.
TEST(TemporalTransformationsTest, TrackersAreNumberedInKeyOrder) {
  ColumnDataTypes data_types = table();
  data_types["store"] = stringCategorical();
  data_types["product"] = stringCategorical();
  TransformSeries series = build({{"store", {TemporalConfig::categorical("item", 2)}},
                                  {"product", {TemporalConfig::numerical("amount", 3)}}},
                                 {}, data_types);
  // One timestamp cast serves both trackers. After it come the cast and tracker for product's
  // amount, then the hash and tracker for store's item.
  EXPECT_EQ(
      stepTypes(series.transformations),
      (std::vector<std::string>{"cast_to_value_i64", "cast_to_value_f32", "numerical_temporal",
                                "string_hash", "categorical_temporal"}));
  EXPECT_EQ(series.output_columns,
            (std::vector<std::string>{"__categorical_temporal_0__", "__categorical_temporal_1__"}));
  auto product = stepOfType(series, "numerical_temporal");
  EXPECT_EQ(product->getAs<std::string>("user_column"), "product");
  // Numerical and categorical trackers share one counter and one name pattern, so a numerical
  // tracker also writes to a column with "categorical" in its name.
  EXPECT_EQ(product->getAs<std::string>("tracker_key"), "__categorical_temporal_0__");
  EXPECT_EQ(product->getAs<std::string>("value_column"), "__amount_numerical_value__");
  auto store = stepOfType(series, "categorical_temporal");
  EXPECT_EQ(store->getAs<std::string>("user_column"), "store");
  EXPECT_EQ(store->getAs<std::string>("output_column"), "__categorical_temporal_1__");
  EXPECT_EQ(store->getAs<std::string>("item_column"), "__item_item_ids__");
  EXPECT_EQ(store->getAs<std::string>("timestamp_column"), "__timestamp__");
  auto items = stepOfType(series, "string_hash");
  EXPECT_EQ(items->getAs<char>("delimiter"), ';');
  EXPECT_EQ(items->getAs<uint64_t>("seed"), 42);
  // Item hashes are not reduced to a range, so the tracker gets them at full width.
  EXPECT_FALSE(items->contains("output_range"));
  auto timestamp = stepOfType(series, "cast_to_value_i64");
  EXPECT_EQ(timestamp->getAs<std::string>("input_column"), "date");
}

// The same lookahead is stored in two units. The categorical tracker keeps it in seconds, 2 *
// 604800 = 1209600, while the numerical tracker keeps the interval length and the lag as a count
// of 2 intervals.
TEST(TemporalTransformationsTest, GranularityAndLookaheadSetTheLags) {
  TabularOptions options;
  options.time_granularity = "w";
  options.lookahead = 2;
  TransformSeries series = build(
      {{"user", {TemporalConfig::categorical("item", 2), TemporalConfig::numerical("amount", 3)}}},
      options);
  EXPECT_EQ(stepOfType(series, "categorical_temporal")->getAs<int64_t>("time_lag"), 1209600);
  auto numerical = stepOfType(series, "numerical_temporal");
  EXPECT_EQ(numerical->getAs<int64_t>("interval_len"), 604800);
  EXPECT_EQ(numerical->getAs<int64_t>("interval_lag"), 2);
  EXPECT_EQ(numerical->getAs<uint64_t>("history_len"), 3);
}

// Spellings are matched without regard to case. In days the periods are 1, 7, 14 and 30, so a
// month is always 30 * 86400 = 2592000 seconds.
TEST(TemporalTransformationsTest, GranularitySpellings) {
  const std::vector<std::pair<std::string, int64_t>> accepted = {
      {"d", 86400},   {"Daily", 86400},      {"W", 604800},  {"Weekly", 604800},
      {"b", 1209600}, {"BIWEEKLY", 1209600}, {"m", 2592000}, {"monthly", 2592000}};
  for (const auto& [spelling, seconds] : accepted) {
    TabularOptions options;
    options.time_granularity = spelling;
    EXPECT_EQ(granularitySeconds(options), seconds) << spelling;
  }
  // Near misses must fail: "week" and "days" are not accepted forms, " d" shows that blanks are
  // not trimmed, and an empty string does not fall back to a default.
  for (const std::string spelling : {"week", "", " d", "days"}) {
    TabularOptions options;
    options.time_granularity = spelling;
    expectError<std::invalid_argument>(
        [&] {
          build({{"user", {TemporalConfig::categorical("item", 1)}}}, options);
        },
        spelling +
            " is not a valid granularity option. The options are 'daily' / 'd', 'weekly' / 'w', "
            "'biweekly' / 'b', and 'monthly' / 'm',");
    // Never read without a configuration.
    TransformSeries series = build({{"user", {}}}, options);
    // A key without configurations still brings in the timestamp cast, but no tracker and no
    // output column.
    EXPECT_EQ(stepTypes(series.transformations), std::vector<std::string>{"cast_to_value_i64"});
    EXPECT_TRUE(series.output_columns.empty());
  }
}

// Several cases break more than one rule at once, and the message then shows which check comes
// first.
TEST(TemporalTransformationsTest, FailuresInCheckOrder) {
  ColumnDataTypes two_dates = table();
  two_dates["date2"] = std::make_shared<DateDataType>();
  ColumnDataTypes no_date = table();
  no_date.erase("date");
  struct Case {
    ColumnDataTypes data_types;
    TemporalRelationships relationships;
    std::string message;
  };
  // In the second case both the timestamp column and the key are missing, and the timestamp is
  // reported. In the third both the key and the tracked column are missing, and the key is
  // reported.
  const std::vector<Case> cases = {
      {two_dates, {{"user", {}}}, "There can only be one timestamp column."},
      {no_date,
       {{"missing", {}}},
       "There has to be a timestamp column in order to use temporal tracking relationships."},
      {table(),
       {{"missing", {TemporalConfig::categorical("nowhere", 1)}}},
       "Tracking key column 'missing' is not specified in data_types."},
      {table(), {{"amount", {}}}, "Tracking key column must be categorical."},
      {table(), {{"label", {}}}, "Tracking key column cannot be the label column."},
      {table(),
       {{"user", {TemporalConfig::categorical("nowhere", 1)}}},
       "Tracked column 'nowhere' is not specified in data_types."},
      {table(),
       {{"user", {TemporalConfig::categorical("amount", 1)}}},
       "Expected the tracked column 'amount' to be categorical."},
      {table(),
       {{"user", {TemporalConfig::numerical("item", 1)}}},
       "Expected the tracked column 'item' to be numerical."},
      // A later key is checked only after the earlier key's configurations.
      {table(),
       {{"user", {TemporalConfig::numerical("item", 1)}}, {"zzz", {}}},
       "Expected the tracked column 'item' to be numerical."},
  };
  for (const Case& c : cases) {
    expectError<std::invalid_argument>([&] { build(c.relationships, {}, c.data_types); },
                                       c.message);
  }
}

// The target's value in the current row is what the model has to predict, so the tracker must
// leave that row out even when the configuration asks for it.
TEST(TemporalTransformationsTest, TrackingTheTargetWarnsAndSkipsTheCurrentRow) {
  ColumnDataTypes data_types = table();
  const TemporalRelationships relationships = {
      {"user", {TemporalConfig::categorical("label", 2, true)}}};
  ::testing::internal::CaptureStderr();
  auto training = inputTransformations(data_types, "label", relationships, {}, true);
  auto prediction = inputTransformations(data_types, "label", relationships, {}, false);
  const std::string warning =
      "Warning: Ignoring 'include_current_row' for temporal tracker on column 'label' since it "
      "is the target column.\n";
  // The chain is built twice, once for training and once for prediction, and each build prints the
  // warning.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning + warning);

  auto training_steps = stepTypes(training.transformation);
  auto prediction_steps = stepTypes(prediction.transformation);
  auto tracker = std::find(training_steps.begin(), training_steps.end(), "categorical_temporal");
  ASSERT_NE(tracker, training_steps.end());
  // In training the target is hashed right before its tracker, which needs the value to record it.
  EXPECT_EQ(*(tracker - 1), "string_hash");
  std::vector<std::string> without_hash = training_steps;
  // Removes the step just before the tracker: with the tracker at position 4, position 3 goes.
  // What is left must be the prediction chain, whose rows have no target to hash.
  without_hash.erase(without_hash.begin() + (tracker - training_steps.begin()) - 1);
  EXPECT_EQ(prediction_steps, without_hash);
  for (const auto& chain : {training, prediction}) {
    for (const auto& step : testing::chainSteps(chain.transformation)) {
      auto archive = step->toArchive();
      if (archive->getAs<std::string>("type") == "categorical_temporal") {
        // Both chains have to drop the flag, or the features seen in training and prediction would
        // differ.
        EXPECT_FALSE(archive->getAs<bool>("include_current_row"));
      }
    }
  }
}

// Switching off history updates must not remove the preparation of ordinary columns, since their
// values are present at prediction time too.
TEST(TemporalTransformationsTest, PredictionChainPreparesNonTargetColumns) {
  TransformSeries series =
      build({{"user",
              {TemporalConfig::categorical("item", 2, true), TemporalConfig::numerical("score", 2),
               TemporalConfig::numerical("amount", 2)}}},
            {}, table(), false);
  // One timestamp cast plus a preparation step and a tracker for each of the three configurations
  // makes seven steps, in the order of the configurations.
  EXPECT_EQ(stepTypes(series.transformations),
            (std::vector<std::string>{"cast_to_value_i64", "string_hash", "categorical_temporal",
                                      "cast_to_value_f32", "numerical_temporal",
                                      "cast_to_value_f32", "numerical_temporal"}));
  // Unlike the target, item is known at prediction time, so its flag stays on.
  EXPECT_TRUE(stepOfType(series, "categorical_temporal")->getAs<bool>("include_current_row"));
}

// Including the current row contradicts a lookahead, as a value known now can't also be one
// lagging behind.
TEST(TemporalTransformationsTest, NumericalTrackerOfAKnownColumnNeedsNoLookahead) {
  TabularOptions ahead;
  ahead.lookahead = 1;
  expectError<std::invalid_argument>(
      [&] {
        build({{"user", {TemporalConfig::numerical("amount", 2, true)}}}, ahead);
      },
      "time_lag must be 0 if include_current_row=True.");
  // With the default options the same configuration is accepted, so the lookahead alone caused the
  // error.
  EXPECT_NO_THROW(build({{"user", {TemporalConfig::numerical("amount", 2, true)}}}));

  ColumnDataTypes numerical_target = table();
  // A numerical tracker accepts only a numerical column, so the target's type has to change for
  // this case.
  numerical_target["label"] = std::make_shared<NumericalDataType>(std::pair<double, double>{0, 1});
  ::testing::internal::CaptureStderr();
  TransformSeries series =
      build({{"user", {TemporalConfig::numerical("label", 2, true)}}}, ahead, numerical_target);
  ::testing::internal::GetCapturedStderr();
  // For the target the flag is dropped before it can clash with the lookahead, so the build
  // succeeds where the one for amount failed.
  EXPECT_FALSE(stepOfType(series, "numerical_temporal")->getAs<bool>("include_current_row"));
}

// Tracking one column twice with different lengths is allowed. Each configuration gets its own
// hash step and its own number, so neither output overwrites the other.
TEST(TemporalTransformationsTest, RepeatedColumnsGetConsecutiveTrackers) {
  TransformSeries series = build({{"user",
                                   {TemporalConfig::categorical("item", 5, false, true),
                                    TemporalConfig::categorical("item", 25)}}});
  EXPECT_EQ(stepTypes(series.transformations),
            (std::vector<std::string>{"cast_to_value_i64", "string_hash", "categorical_temporal",
                                      "string_hash", "categorical_temporal"}));
  EXPECT_EQ(series.output_columns,
            (std::vector<std::string>{"__categorical_temporal_0__", "__categorical_temporal_1__"}));
}

}  // namespace
}  // namespace kestrin::automl
