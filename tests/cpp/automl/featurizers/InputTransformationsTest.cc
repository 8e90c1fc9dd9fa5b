/*
 * Pins down which steps the column types of a table turn into and how those steps join into one
 * model input. Text, date, sequence and delimited categorical columns get steps that write a
 * column of their own, plain numerical and categorical ones share a single tabular step, and a
 * closing feature hash joins the results into indices and values. Tracked columns pass through
 * temporal steps instead. The tests either unfold a chain into step types and archives, or run it
 * on rows and look at the output.
 */
#include "automl/featurizers/InputTransformations.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "automl/TrackingTable.h"
#include "automl/featurizers/ChainSteps.h"
#include "automl/featurizers/ColumnNames.h"
#include "automl/types/DataTypes.h"
#include "common/ExpectError.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ColumnMap.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/sequence/HashPositionTransform.h"
#include "data/transformations/tabular/FeatureHash.h"
#include "data/transformations/tabular/StringHash.h"
#include "data/transformations/tabular/Tabular.h"
#include "data/transformations/temporal/Date.h"
#include "data/transformations/text/TextTokenizer.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "hashing/MurmurHash.h"

namespace kestrin::automl {
namespace {

using testing::chainSteps;
using testing::expectError;
using testing::stepTypes;

DataTypePtr categorical(std::optional<char> delimiter = std::nullopt) {
  return std::make_shared<CategoricalDataType>(std::nullopt, "str", delimiter, nullptr);
}

DataTypePtr text() { return std::make_shared<TextDataType>("words", "none", true); }

InputTransform chainOf(const ColumnDataTypes& data_types,
                       const TemporalRelationships& relationships = {},
                       TabularOptions options = {}) {
  // The closing true asks for the training chain, whose categorical temporal steps update the
  // history.
  return inputTransformations(data_types, "label", relationships, options, true);
}

std::vector<std::string> featureHashInputs(const InputTransform& chain) {
  // Expects a chain that ends in the joining hash. A table whose lone input is a text column has
  // no such step and must not be passed here.
  auto steps = chainSteps(chain.transformation);
  auto archive = steps.back()->toArchive();
  EXPECT_EQ(archive->getAs<std::string>("type"), "feature_hash");
  return archive->getAs<std::vector<std::string>>("input_columns");
}

TEST(InputTransformationsTest, TargetIsCheckedBeforeReservedNames) {
  // Breaks both rules at once, with no 'label' column and a reserved name, so the message shows
  // which check runs first.
  const ColumnDataTypes data_types = {{"__x__", text()}, {"body", text()}};
  for (const auto& build : std::vector<std::function<void()>>{
           [&] { chainOf(data_types); },
           [&] { nonTemporalTransformations(data_types, "label", {}); }}) {
    expectError<std::invalid_argument>(build, "Target column was not specified in data_types.");
  }
  ColumnDataTypes with_target = data_types;
  with_target["label"] = categorical();
  expectError<std::invalid_argument>(
      [&] { chainOf(with_target); },
      "Column name '__x__' is a reserved column name. Input columns cannot start and end with "
      "'__'");
}

TEST(InputTransformationsTest, ChainShapes) {
  struct Case {
    std::string name;
    ColumnDataTypes data_types;
    std::vector<std::string> types;
    std::vector<std::string> hashed;
  };
  // Columns are visited by key, so 'alpha' comes before 'zeta' whatever the order they are written
  // in. In the last case 'a' and 'b' are collected into the tabular step, which follows the steps
  // of 'c' to 'f', while 'f' is tokenized because its type has a delimiter. With nothing to hash,
  // the feature hash still closes the chain.
  const std::vector<Case> cases = {
      {"only the target", {{"label", categorical()}}, {"feature_hash"}, {}},
      {"graph and tag columns add nothing",
       {{"label", categorical()},
        {"node", std::make_shared<NodeIDDataType>()},
        {"nbrs", std::make_shared<NeighborsDataType>()},
        {"tags", std::make_shared<TokenTagsDataType>(std::vector<TokenTag>{"PER"}, "O")}},
       {"feature_hash"},
       {}},
      {"key order",
       {{"label", categorical()}, {"zeta", text()}, {"alpha", text()}},
       {"text_tokenizer", "text_tokenizer", "feature_hash"},
       {"__alpha_tokenized__", "__zeta_tokenized__"}},
      {"one categorical column",
       {{"label", categorical()}, {"store", categorical()}},
       {"tabular", "feature_hash"},
       {kTabularColumns}},
      {"tabular last",
       {{"label", categorical()},
        {"a", std::make_shared<NumericalDataType>(std::pair<double, double>{0, 10})},
        {"b", categorical()},
        {"c", text()},
        {"d", std::make_shared<DateDataType>()},
        {"e", std::make_shared<SequenceDataType>()},
        {"f", categorical(';')}},
       {"text_tokenizer", "date", "string_hash", "hashed_position", "text_tokenizer", "tabular",
        "feature_hash"},
       {"__c_tokenized__", "__d_date__", "__e_sequence__", "__f_categorical__", kTabularColumns}},
  };
  for (const Case& c : cases) {
    InputTransform chain = chainOf(c.data_types);
    EXPECT_EQ(stepTypes(chain.transformation), c.types) << c.name;
    EXPECT_EQ(featureHashInputs(chain), c.hashed) << c.name;
    EXPECT_EQ(chain.output_columns, std::vector<data::OutputColumns>{data::OutputColumns(
                                        kFeaturizedInputIndices, kFeaturizedInputValues)});
  }
}

template <class T>
std::vector<std::vector<T>> rowsOf(const data::ColumnMap& columns, const std::string& name) {
  auto column = columns.getArrayColumn<T>(name);
  std::vector<std::vector<T>> rows;
  for (size_t row = 0; row < column->numRows(); row++) {
    rows.emplace_back(column->row(row).begin(), column->row(row).end());
  }
  return rows;
}

// The model input a chain gives rows: the joined indices and values.
std::pair<std::vector<std::vector<uint32_t>>, std::vector<std::vector<float>>> featurized(
    const data::Transformation& chain, const MapInputBatch& rows) {
  // No State is passed, so this suits chains without temporal steps, which keep their history
  // there.
  auto columns = chain.applyStateless(data::ColumnMap::fromMapInputBatch(rows));
  return {rowsOf<uint32_t>(columns, kFeaturizedInputIndices),
          rowsOf<float>(columns, kFeaturizedInputValues)};
}

TEST(InputTransformationsTest, EachColumnTypeFeaturizesAsItsOwnSteps) {
  // Per-column tokens keep every bit up to this dimension; only the join
  // folds them into the input range.
  constexpr uint32_t kTokenDim = 4294967295;
  TabularOptions options;
  // Both the expected join and the chains under test read this range, so their indices fold alike.
  options.feature_hash_range = 100000;
  auto body = std::make_shared<TextDataType>("words", "none", true);
  // Differs from body in tokenizer and in lowercasing, so a chain that mixed up the two types
  // would give other tokens.
  auto title = std::make_shared<TextDataType>("char-3", "none", false);
  auto text_step = [&](const std::string& column, const TextDataType& type) {
    return std::make_shared<data::TextTokenizer>(column, "__" + column + "_tokenized__",
                                                 std::nullopt, type.tokenizer(), type.encoder(),
                                                 type.lowercase(), kTokenDim);
  };
  auto join = [&](std::vector<std::string> columns) {
    return std::make_shared<data::FeatureHash>(std::move(columns), kFeaturizedInputIndices,
                                               kFeaturizedInputValues, options.feature_hash_range);
  };
  struct Case {
    std::string name;
    ColumnDataTypes data_types;
    MapInputBatch rows;
    std::vector<data::TransformationPtr> steps;
  };
  // The rows include repeated tokens, capitals and an empty cell, where a wrong encoder or
  // lowercasing flag would show. The sequence steps first write the hashed tokens back into 'seq',
  // then read them from there to add positions.
  const std::vector<Case> cases = {
      {"text",
       {{"label", categorical()}, {"body", body}, {"title", title}},
       {{{"body", "Red apples, green leaves"}, {"title", "Orchard"}},
        {{"body", "a b a"}, {"title", ""}}},
       {text_step("body", *body), text_step("title", *title),
        join({"__body_tokenized__", "__title_tokenized__"})}},
      {"categorical with a delimiter",
       {{"label", categorical()}, {"tags", categorical(';')}},
       {{{"tags", "fruit;Red;fruit"}}, {{"tags", "leaf"}}},
       {std::make_shared<data::TextTokenizer>("tags", "__tags_categorical__", std::nullopt,
                                              std::make_shared<dataset::NaiveSplitTokenizer>(';'),
                                              std::make_shared<dataset::NGramEncoder>(1), false,
                                              kTokenDim),
        join({"__tags_categorical__"})}},
      {"sequence",
       {{"label", categorical()}, {"seq", std::make_shared<SequenceDataType>(std::nullopt, '-')}},
       {{{"seq", "home-cart-pay-home"}}, {{"seq", "pay"}}},
       {std::make_shared<data::StringHash>("seq", "seq", kTokenDim, '-', 42),
        std::make_shared<data::HashPositionTransform>("seq", "__seq_sequence__", kTokenDim),
        join({"__seq_sequence__"})}},
      {"date",
       {{"label", categorical()}, {"day", std::make_shared<DateDataType>()}},
       {{{"day", "2024-03-05"}}, {{"day", "2023-12-31"}}},
       {std::make_shared<data::Date>("day", "__day_date__", "%Y-%m-%d"), join({"__day_date__"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = featurized(data::Pipeline(c.steps), c.rows);
    EXPECT_EQ(featurized(*chainOf(c.data_types, {}, options).transformation, c.rows), expected);
    // Without temporal relationships the training flag has no effect on the result.
    EXPECT_EQ(
        featurized(*inputTransformations(c.data_types, "label", {}, options, false).transformation,
                   c.rows),
        expected);
  }
}

TEST(InputTransformationsTest, LoneTextColumnIsTokenizedIntoTheInput) {
  TabularOptions options;
  options.feature_hash_range = 777;
  InputTransform chain = chainOf({{"label", categorical()}, {"body", text()}}, {}, options);
  // The chain is the tokenizer itself and not a pipeline around it, which is why the cast
  // succeeds.
  auto tokenizer = std::dynamic_pointer_cast<data::TextTokenizer>(chain.transformation);
  ASSERT_NE(tokenizer, nullptr);
  // With no join after it to fold the ids, the tokenizer's own dimension must already be the input
  // range, here 777.
  EXPECT_EQ(tokenizer->dim(), 777);
  auto archive = tokenizer->toArchive();
  EXPECT_EQ(archive->getAs<std::string>("output_indices"), kFeaturizedInputIndices);

  auto columns = chain.transformation->applyStateless(
      data::ColumnMap::fromMapInput({{"body", "Hello world"}}));
  EXPECT_EQ(columns.getArrayColumn<uint32_t>(kFeaturizedInputIndices)->row(0).size(), 2);
}

TEST(InputTransformationsTest, TabularEntriesCarryTheirSaltsAndBins) {
  TabularOptions options;
  options.contextual_columns = true;
  // 'tags' has a delimiter, so it is tokenized and stays out of the tabular step's categories,
  // leaving 'store' alone there.
  InputTransform chain = chainOf(
      {{"label", categorical()},
       {"price", std::make_shared<NumericalDataType>(std::pair<double, double>{0, 3}, "xs")},
       {"store", categorical()},
       {"tags", categorical(';')}},
      {}, options);
  auto steps = chainSteps(chain.transformation);
  ASSERT_EQ(stepTypes(steps),
            (std::vector<std::string>{"text_tokenizer", "tabular", "feature_hash"}));
  auto tabular = steps[1]->toArchive();
  EXPECT_TRUE(tabular->getAs<bool>("cross_column_pairgrams"));
  const auto& numerical = tabular->get("numerical_columns")->list();
  ASSERT_EQ(numerical.size(), 1);
  EXPECT_EQ(numerical.at(0)->getAs<std::string>("name"), "price");
  EXPECT_EQ(numerical.at(0)->getAs<uint64_t>("num_bins"), 10);
  // The range 0 to 3 divided into the 10 bins of 'xs' gives 3 / 10 = 0.3.
  EXPECT_FLOAT_EQ(numerical.at(0)->getAs<float>("binsize"), 0.3F);
  // The salt comes from the column's name: its 5 characters hashed with the seed 341. Renaming a
  // column therefore changes its salt.
  EXPECT_EQ(numerical.at(0)->getAs<uint64_t>("salt"), hashing::MurmurHash("price", 5, 341));
  const auto& categories = tabular->get("categorical_columns")->list();
  ASSERT_EQ(categories.size(), 1);
  EXPECT_EQ(categories.at(0)->getAs<std::string>("name"), "store");
  EXPECT_EQ(categories.at(0)->getAs<uint64_t>("salt"), hashing::MurmurHash("store", 5, 341));
}

TEST(InputTransformationsTest, TrackedColumnsGetNoStepOfTheirOwn) {
  ColumnDataTypes data_types = testing::trackingTable();
  data_types["label"] = categorical();
  const TemporalRelationships relationships = {
      {"user", {TemporalConfig::categorical("item", 3), TemporalConfig::numerical("amount", 2)}}};
  InputTransform chain = chainOf(data_types, relationships);
  // After the tabular step come the casts and the hash that prepare the trackers' inputs, each
  // ahead of the tracker that reads them.
  EXPECT_EQ(stepTypes(chain.transformation),
            (std::vector<std::string>{"date", "tabular", "cast_to_value_i64", "string_hash",
                                      "categorical_temporal", "cast_to_value_f32",
                                      "numerical_temporal", "feature_hash"}));
  // The second tracker is numerical but its column has the categorical prefix too; the number runs
  // on over both kinds, so the names stay distinct.
  EXPECT_EQ(featureHashInputs(chain),
            (std::vector<std::string>{"__date_date__", kTabularColumns,
                                      "__categorical_temporal_0__", "__categorical_temporal_1__"}));
  // 'user' is the key of the relationship and not tracked itself, so it stays a plain category;
  // 'amount' is tracked, which leaves the numerical list empty.
  auto tabular = chainSteps(chain.transformation)[1]->toArchive();
  EXPECT_EQ(tabular->get("categorical_columns")->list().at(0)->getAs<std::string>("name"), "user");
  EXPECT_TRUE(tabular->get("numerical_columns")->list().size() == 0);

  // A copy, because removeTrackedColumns erases from the map it is given.
  ColumnDataTypes remaining = data_types;
  removeTrackedColumns(remaining, relationships);
  EXPECT_FALSE(remaining.contains("item"));
  EXPECT_FALSE(remaining.contains("amount"));
  EXPECT_TRUE(remaining.contains("user"));
}

TEST(InputTransformationsTest, TheTwoChainsDifferOnlyInTheirTemporalSteps) {
  ColumnDataTypes data_types = testing::trackingTable();
  data_types["label"] = categorical();
  const TemporalRelationships relationships = {{"user", {TemporalConfig::categorical("item", 3)}}};
  auto training =
      chainSteps(inputTransformations(data_types, "label", relationships, {}, true).transformation);
  auto prediction = chainSteps(
      inputTransformations(data_types, "label", relationships, {}, false).transformation);
  // The loop below indexes both lists by i, so a difference in length has to stop the test here.
  ASSERT_EQ(stepTypes(training), stepTypes(prediction));
  for (size_t i = 0; i < training.size(); i++) {
    auto trained = training[i]->toArchive();
    auto predicted = prediction[i]->toArchive();
    // Training records rows in the history, while prediction must read it without adding the
    // queries.
    if (trained->getAs<std::string>("type") == "categorical_temporal") {
      EXPECT_TRUE(trained->getAs<bool>("should_update_history"));
      EXPECT_FALSE(predicted->getAs<bool>("should_update_history"));
    } else {
      EXPECT_EQ(testing::treeBytes(trained), testing::treeBytes(predicted)) << i;
      // Same content but separate objects: the two chains share no step at the same position.
      EXPECT_NE(training[i], prediction[i]);
    }
  }
}

TEST(InputTransformationsTest, SequenceColumnIsReplacedByItsHashedTokens) {
  ColumnDataTypes data_types = {{"label", categorical()},
                                {"seq", std::make_shared<SequenceDataType>(std::nullopt, '-')}};
  TransformSeries series = nonTemporalTransformations(data_types, "label", {});
  EXPECT_EQ(series.output_columns, std::vector<std::string>{"__seq_sequence__"});
  auto columns = data::Pipeline(series.transformations)
                     .applyStateless(data::ColumnMap::fromMapInput({{"seq", "a-b-a"}}));
  // The hashing step overwrites 'seq' in place, so what was a string column is now an array of
  // hashes.
  auto hashed = columns.getArrayColumn<uint32_t>("seq")->row(0);
  ASSERT_EQ(hashed.size(), 3);
  // 'a-b-a' repeats its first token, and at this stage equal tokens still have equal hashes, as
  // positions go into '__seq_sequence__' instead.
  EXPECT_EQ(hashed[0], hashed[2]);
  EXPECT_NE(hashed[0], hashed[1]);
  EXPECT_EQ(columns.getArrayColumn<uint32_t>("__seq_sequence__")->row(0).size(), 3);
}

TEST(InputTransformationsTest, NonTemporalPartHasNoJoin) {
  ColumnDataTypes data_types = {{"label", categorical()}, {"body", text()}, {"n", categorical()}};
  TransformSeries series = nonTemporalTransformations(data_types, "label", {});
  // No feature hash closes the series: the caller gets the columns by name and has to join them
  // itself.
  EXPECT_EQ(stepTypes(series.transformations),
            (std::vector<std::string>{"text_tokenizer", "tabular"}));
  EXPECT_EQ(series.output_columns,
            (std::vector<std::string>{"__body_tokenized__", kTabularColumns}));
  // The target is left out of the steps without being erased from the caller's map.
  EXPECT_TRUE(data_types.contains("label"));
}

}  // namespace
}  // namespace kestrin::automl
