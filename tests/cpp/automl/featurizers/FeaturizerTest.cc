/*
 * Exercises a featurizer from rows to tensors and back through its archive, built by the helpers
 * in FeaturizerTesting.h. Rows pass through an input chain, and for training also a label chain,
 * with one State holding the label vocabulary and the temporal histories. Training and indexing
 * write to that State, so the order of calls within a test decides what a later prediction sees.
 * Further tests cover the text dataset description, cold start input and the errors for absent
 * columns or archive keys.
 */
#include "automl/featurizers/Featurizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/Serialization.h"
#include "automl/featurizers/FeaturizerTesting.h"
#include "common/ExpectError.h"
#include "common/TensorRows.h"
#include "data/transformations/Pipeline.h"

namespace kestrin::automl {
namespace {

using testing::categoricalType;
using testing::expectError;
using testing::tensorIds;
using testing::tensorValues;
using testing::textType;

// Has no 'tag' cell, which is enough for prediction but not for training.
const MapInput kDocument = {{"body", "the cat sat on the mat"}};

TEST(FeaturizerTest, TextDatasetOnlyForOneTextToCategorical) {
  EXPECT_EQ(testing::textFeaturizer()->textDatasetConfig(),
            (TextDatasetConfig{"body", "tag", ';'}));
  // Without a label delimiter the config is still present and just its last field stays empty.
  EXPECT_EQ(testing::labelledFeaturizer({{"body", textType()}, {"tag", categoricalType()}}, "tag")
                ->textDataset(),
            (TextDatasetConfig{"body", "tag", std::nullopt}));

  auto numerical = std::make_shared<NumericalDataType>(std::pair<double, double>{0, 1});
  ColumnDataTypes with_date = {{"body", textType()},
                               {"date", std::make_shared<DateDataType>()},
                               {"tag", categoricalType()},
                               {"user", categoricalType()}};
  // Each entry breaks at least one condition for a text dataset: a numerical target, a second text
  // column, no text column, no input at all, and a temporal table without text.
  const std::vector<std::shared_ptr<Featurizer>> without = {
      testing::labelledFeaturizer({{"body", textType()}, {"score", numerical}}, "score"),
      testing::labelledFeaturizer(
          {{"a", textType()}, {"b", textType()}, {"tag", categoricalType()}}, "tag"),
      testing::labelledFeaturizer({{"user", categoricalType()}, {"tag", categoricalType()}}, "tag"),
      testing::labelledFeaturizer({{"tag", categoricalType()}}, "tag"),
      testing::labelledFeaturizer({{"user", categoricalType()},
                                   {"date", std::make_shared<DateDataType>()},
                                   {"tag", categoricalType()}},
                                  "tag", {{"user", {TemporalConfig::categorical("tag", 1)}}}),
  };
  for (const auto& featurizer : without) {
    EXPECT_FALSE(featurizer->textDataset());
    expectError<std::runtime_error>(
        [&] { featurizer->textDatasetConfig(); },
        "This method is only supported for models with a text input and a categorical output.");
  }
}

TEST(FeaturizerTest, TargetIsNeededOnlyForTraining) {
  auto featurizer = testing::textFeaturizer();
  auto tensors = featurizer->featurizeInput(kDocument);
  ASSERT_EQ(tensors.size(), 1);
  EXPECT_EQ(tensors[0]->batchSize(), 1);
  // The two "the" merge into one feature of value 2.
  EXPECT_EQ(tensorIds(*tensors[0])[0].size(), 5);

  // Caught by hand because just parts of the message are compared: its start and the mention of
  // 'body', whatever else the list holds.
  try {
    featurizer->featurizeTrainingBatch({kDocument});
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::invalid_argument& error) {
    const std::string message = error.what();
    EXPECT_TRUE(
        message.starts_with("Unable to find column with name 'tag'. ColumnMap contains columns ["))
        << message;
    EXPECT_NE(message.find("'body'"), std::string::npos) << message;
  }
  // An empty batch has no columns at all, so the lookup of 'body' fails and the list in the
  // message is empty.
  expectError<std::invalid_argument>(
      [&] { featurizer->featurizeInputBatch({}); },
      "Unable to find column with name 'body'. ColumnMap contains columns [].");
}

TEST(FeaturizerTest, BatchesMatchSingleRows) {
  auto featurizer = testing::textFeaturizer();
  const MapInputBatch rows = {{{"body", "the cat"}, {"tag", "a;b"}},
                              {{"body", "a dog ran"}, {"tag", "c"}}};
  auto batch = featurizer->featurizeInputBatch(rows);
  ASSERT_EQ(batch[0]->batchSize(), 2);
  for (size_t i = 0; i < rows.size(); i++) {
    // Row i of the batch is compared with row 0 of a batch made from that row alone, so a row's
    // features must not depend on the rows around it.
    EXPECT_EQ(tensorIds(*batch[0])[i], tensorIds(*featurizer->featurizeInput(rows[i])[0])[0]);
  }
  auto [inputs, labels] = featurizer->featurizeTrainingBatch(rows);
  EXPECT_EQ(tensorIds(*inputs[0]), tensorIds(*batch[0]));
  // Rows are numbered in parallel, so only the shape of the labels is fixed.
  EXPECT_EQ(tensorIds(*labels[0])[0].size(), 2);
  EXPECT_EQ(tensorIds(*labels[0])[1].size(), 1);
  // SumToOne shares a total of 1 among a row's labels: 'a;b' splits into two, each getting 1 / 2 =
  // 0.5.
  EXPECT_EQ(tensorValues(*labels[0])[0], (std::vector<float>{0.5F, 0.5F}));
  EXPECT_TRUE(featurizer->state()->vocabs().contains("labels"));
}

TEST(FeaturizerTest, HasTemporalTransformationsCountsOnlyCategoricalTrackers) {
  ColumnDataTypes data_types = testing::trackingTable();
  data_types["label"] = categoricalType();
  struct Case {
    TemporalRelationships relationships;
    bool expected;
  };
  // The numerical relationship also sets up a tracker, yet the answer stays false; a method that
  // counted both kinds would fail on the third case.
  const std::vector<Case> cases = {
      {{}, false},
      {{{"user", {TemporalConfig::categorical("item", 2)}}}, true},
      {{{"user", {TemporalConfig::numerical("amount", 2)}}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::labelledFeaturizer(data_types, "label", c.relationships)
                  ->hasTemporalTransformations(),
              c.expected);
  }
  auto tracker = testing::labelledFeaturizer(data_types, "label",
                                             {{"user", {TemporalConfig::categorical("item", 2)}}});
  // Nested pipelines are searched too.
  Featurizer nested(std::make_shared<data::Pipeline>(
                        std::vector<data::TransformationPtr>{tracker->inputTransform()}),
                    tracker->constInputTransform(), tracker->labelTransform(),
                    tracker->vornInputColumns(), tracker->vornLabelColumns(), ',',
                    std::make_shared<data::State>(), std::nullopt);
  EXPECT_TRUE(nested.hasTemporalTransformations());
}

// Shares its user with kQuery and is dated one day earlier, so it counts as that user's past when
// the query is featurized.
const MapInput kIndexed = {
    {"user", "u1"}, {"item", "a;b"}, {"amount", "3"}, {"date", "2020-01-01"}, {"label", "x"}};
const MapInput kQuery = {{"user", "u1"}, {"item", "c"}, {"amount", "1"}, {"date", "2020-01-02"}};

TEST(FeaturizerTest, IndexedRowsAreSeenUntilTheTrackersAreReset) {
  auto featurizer = testing::temporalFeaturizer();
  const auto before = tensorIds(*featurizer->featurizeInput(kQuery)[0]);
  // Prediction reads the history without recording into it.
  EXPECT_EQ(tensorIds(*featurizer->featurizeInput(kQuery)[0]), before);

  // Featurizing a training batch also records its rows in the trackers; the returned tensors are
  // not needed here.
  featurizer->featurizeTrainingBatch({kIndexed});
  const auto seen = tensorIds(*featurizer->featurizeInput(kQuery)[0]);
  EXPECT_GT(seen[0].size(), before[0].size());
  EXPECT_FALSE(featurizer->state()->itemHistoryTrackers().empty());
  EXPECT_FALSE(featurizer->state()->countHistoryTrackers().empty());

  // The reset drops both kinds of history and leaves the label vocabulary in place; the query then
  // falls back to its baseline ids.
  featurizer->resetTemporalTrackers();
  EXPECT_TRUE(featurizer->state()->itemHistoryTrackers().empty());
  EXPECT_TRUE(featurizer->state()->countHistoryTrackers().empty());
  EXPECT_TRUE(featurizer->state()->vocabs().contains("labels"));
  EXPECT_EQ(tensorIds(*featurizer->featurizeInput(kQuery)[0]), before);

  // Indexing alone has to leave the same history as training on the row did.
  featurizer->indexBatch({kIndexed});
  EXPECT_EQ(tensorIds(*featurizer->featurizeInput(kQuery)[0]), seen);
}

// Goes through bytes and not just the in-memory archive, so the result can hold nothing of the
// original that was not written out.
std::shared_ptr<Featurizer> roundTrip(const Featurizer& featurizer) {
  std::stringstream bytes;
  ar::serialize(featurizer.toArchive(), bytes);
  return Featurizer::fromArchive(*ar::deserialize(bytes));
}

TEST(FeaturizerTest, ArchiveKeepsChainsAndHistory) {
  auto featurizer = testing::temporalFeaturizer();
  // Gives the archive some history to carry; without it, the comparison with a fresh featurizer
  // below could not tell a restored history from a lost one.
  featurizer->index(kIndexed);
  auto loaded = roundTrip(*featurizer);
  EXPECT_EQ(tensorIds(*loaded->featurizeInput(kQuery)[0]),
            tensorIds(*featurizer->featurizeInput(kQuery)[0]));
  EXPECT_EQ(tensorValues(*loaded->featurizeInput(kQuery)[0]),
            tensorValues(*featurizer->featurizeInput(kQuery)[0]));
  EXPECT_NE(tensorIds(*loaded->featurizeInput(kQuery)[0]),
            tensorIds(*testing::temporalFeaturizer()->featurizeInput(kQuery)[0]));
  EXPECT_TRUE(loaded->hasTemporalTransformations());
  EXPECT_EQ(loaded->vornInputColumns(), featurizer->vornInputColumns());
  EXPECT_EQ(loaded->vornLabelColumns(), featurizer->vornLabelColumns());
  EXPECT_EQ(loaded->delimiter(), ',');
  EXPECT_FALSE(loaded->textDataset());
  EXPECT_FALSE(featurizer->toArchive()->contains("text_dataset"));
}

TEST(FeaturizerTest, ArchiveWritesTheTextDatasetOnlyWhenPresent) {
  auto with_delimiter = testing::textFeaturizer();
  auto archive = with_delimiter->toArchive();
  EXPECT_EQ(archive->get("text_dataset")->getAs<char>("label_delimiter"), ';');
  EXPECT_EQ(roundTrip(*with_delimiter)->textDataset(), with_delimiter->textDataset());

  auto without_delimiter =
      testing::labelledFeaturizer({{"body", textType()}, {"tag", categoricalType()}}, "tag");
  // An empty delimiter is stored by leaving its key out, and loading turns that back into an empty
  // optional.
  EXPECT_FALSE(without_delimiter->toArchive()->get("text_dataset")->contains("label_delimiter"));
  EXPECT_EQ(roundTrip(*without_delimiter)->textDataset(), without_delimiter->textDataset());
  EXPECT_EQ(tensorIds(*roundTrip(*without_delimiter)->featurizeInput(kDocument)[0]),
            tensorIds(*without_delimiter->featurizeInput(kDocument)[0]));
}

TEST(FeaturizerTest, ArchiveRefusesMissingKeys) {
  auto archive = testing::textFeaturizer()->toArchiveMap();
  // Copies the archive entry by entry except for 'state', so that key is the one thing absent when
  // loading.
  auto incomplete = ar::Map::make();
  for (const auto& [key, value] : archive->map()) {
    if (key != "state") {
      incomplete->set(key, value);
    }
  }
  expectError<std::out_of_range>([&] { Featurizer::fromArchive(*incomplete); },
                                 "Map contains no value for key 'state'.");
}

TEST(FeaturizerTest, ColdStartInputNeedsTheNamedColumnsOnly) {
  auto featurizer = testing::textFeaturizer();
  // The columns are named by the call and are not the featurizer's own 'body'. Just a lower bound
  // on the samples is checked, so the test does not fix how many one input gives.
  auto tensors = featurizer->featurizeInputColdStart(
      {{"title", "the cat"}, {"desc", "sat on the mat all day long in the sun"}}, {"title"},
      {"desc"});
  EXPECT_GE(tensors[0]->batchSize(), 1);
  // 'desc' is present here, but 'title' was named as well and has no cell, so the call throws.
  EXPECT_THROW(featurizer->featurizeInputColdStart({{"desc", "some words"}}, {"title"}, {"desc"}),
               std::invalid_argument);
  // The named 'item' column exists in the row; the refusal concerns the featurizer itself, which
  // describes no text dataset.
  expectError<std::invalid_argument>(
      [&] { testing::temporalFeaturizer()->featurizeInputColdStart(kQuery, {"item"}, {}); },
      "Cold start is not supported for this model.");
}

}  // namespace
}  // namespace kestrin::automl
