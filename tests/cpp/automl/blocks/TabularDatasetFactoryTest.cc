/*
 * Drives a factory that turns table rows into training and inference batches, by way of map rows,
 * CSV loaders, metadata updates and the saved form. One helper builds a factory that tracks each
 * user's items and amounts, another one whose movies are described by a metadata file. Training
 * batches record their rows in the histories while inference batches just read them, so tests
 * compare an input's text before and after a step or look at a history's size. Histories and
 * metadata vectors are shared between the factory and its featurizers, and saving and loading must
 * keep that sharing.
 */
#include "archive/BinaryArchives.h"

#include "automl/blocks/TabularDatasetFactory.h"

#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "automl/TrackingTable.h"
#include "automl/types/DataTypes.h"
#include "common/ExpectError.h"
#include "dataset/FileDataSource.h"
#include "dataset/blocks/MetadataCategoricalBlock.h"
#include "dataset/blocks/NumericalCategoricalBlock.h"
#include "dataset/blocks/TabularHashFeatures.h"
#include "dataset/blocks/history/UserCountHistoryBlock.h"
#include "dataset/blocks/history/UserItemHistoryBlock.h"
#include "dataset/columns/MapSampleRef.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/metrics/MetricNames.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/train/Trainer.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl {
namespace {

using testing::expectError;

// The stream is a temporary that closes at the end of its statement, so the file is complete
// before its path is returned. All files share one directory, and equal names would overwrite each
// other.
std::string writeFile(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "tabular_factory_" + name;
  std::ofstream(path) << text;
  return path;
}

std::shared_ptr<dataset::DataSource> sourceOf(const std::string& path) {
  return std::make_shared<dataset::FileDataSource>(path);
}

dataset::BlockGroup labelGroup(uint32_t n_classes) {
  return dataset::BlockGroup({std::make_shared<dataset::NumericalCategoricalBlock>(
      n_classes, dataset::ColumnIdentifier("label"))});
}

// The tracking table with a label; the user's items and amounts tracked.
ColumnDataTypes labelledTable() {
  ColumnDataTypes types = testing::trackingTable();
  types["label"] = std::make_shared<CategoricalDataType>(4, "int", std::nullopt, nullptr);
  return types;
}

// The order matters to the tests: items come first and amounts second, and the histories are
// looked up by that position, 0 and 1.
const UserTemporalRelationships kTracking = {
    {"user", {TemporalConfig::categorical("item", 3), TemporalConfig::numerical("amount", 2)}}};

std::shared_ptr<TabularDatasetFactory> trackingFactory(bool force_parallel = false,
                                                       TabularOptions options = {}) {
  // The label column is excluded from the inputs and read by the label group instead, so the
  // inputs do not contain the answer.
  return std::make_shared<TabularDatasetFactory>(
      labelledTable(), kTracking, std::vector{labelGroup(4)}, std::set<std::string>{"label"},
      options, force_parallel);
}

std::string trackingCsv(size_t rows) {
  std::string text = "user,item,amount,date,label\n";
  for (size_t i = 0; i < rows; i++) {
    // Row 30 reads u0,i30,2,2024-01-03,2. Days below 10 are padded by hand, and after 28 rows the
    // dates start over, so they do not rise through a longer file.
    text += "u" + std::to_string(i % 3) + ",i" + std::to_string(i) + "," + std::to_string(i % 7) +
            ",2024-01-" + (i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) + "," +
            std::to_string(i % 4) + "\n";
  }
  return text;
}

// A vector as comparable text.
std::string textOf(const VornVector& vector) {
  std::ostringstream out;
  out << vector;
  return out.str();
}

// Goes through inference, which reads the histories without recording, so repeated calls with the
// same row agree until something else changes the factory.
std::string inputOf(TabularDatasetFactory& factory, const MapInput& row) {
  return textOf(factory.featurizeMapBatch({row}).at(0)->getVector(0));
}

TEST(TabularDatasetFactoryTest, HistoriesMakeFeaturizersSerialUnlessForced) {
  struct Case {
    UserTemporalRelationships tracking;
    bool force_parallel;
    bool parallel;
  };
  // With tracking, a row's features depend on the rows recorded before it, so the featurizers are
  // serial unless parallel work is forced.
  for (const Case& c :
       std::vector<Case>{{{}, false, true}, {kTracking, false, false}, {kTracking, true, true}}) {
    TabularDatasetFactory factory(labelledTable(), c.tracking, {labelGroup(4)}, {"label"}, {},
                                  c.force_parallel);
    EXPECT_EQ(factory.trainingFeaturizer()->parallel(), c.parallel);
    EXPECT_EQ(factory.inferenceFeaturizer()->parallel(), c.parallel);
    // Training yields the inputs and one label group, inference the inputs alone.
    EXPECT_EQ(factory.trainingFeaturizer()->numDatasets(), 2U);
    EXPECT_EQ(factory.inferenceFeaturizer()->numDatasets(), 1U);
  }
}

TEST(TabularDatasetFactoryTest, TrackedColumnsAreFeaturizedOnlyByTheirHistories) {
  auto factory = trackingFactory();
  std::vector<std::string> tabular;
  size_t histories = 0;
  for (const auto& block : factory->inferenceFeaturizer()->blockGroups().at(0).blocks()) {
    if (auto hash = std::dynamic_pointer_cast<dataset::TabularHashFeatures>(block)) {
      for (const auto& [column, salt] : hash->columns()) {
        tabular.push_back(column.identifier.name());
      }
    } else if (std::dynamic_pointer_cast<dataset::UserItemHistoryBlock>(block) ||
               std::dynamic_pointer_cast<dataset::UserCountHistoryBlock>(block)) {
      histories++;
    }
  }
  // The columns item and amount belong to the two history blocks, date has a block of its own and
  // label is excluded, so user is the one tabular column left.
  EXPECT_EQ(tabular, std::vector<std::string>{"user"});
  EXPECT_EQ(histories, 2U);
}

TEST(TabularDatasetFactoryTest, FeaturizesMapRows) {
  TabularOptions options;
  options.feature_hash_range = 5000;
  auto factory = trackingFactory(false, options);
  const MapInput row = {
      {"user", "u"}, {"item", "a"}, {"amount", "2"}, {"date", "2024-01-01"}, {"label", "3"}};

  // The same row twice records two items for u, since training batches update the history.
  auto [inputs, labels] = factory->featurizeTrainingBatch({row, row});
  ASSERT_EQ(inputs.size(), 1U);
  ASSERT_EQ(labels.size(), 1U);
  EXPECT_EQ(inputs[0]->dim(), 5000U);
  EXPECT_EQ(inputs[0]->batchSize(), 2U);
  EXPECT_EQ(labels[0]->dim(), 4U);
  EXPECT_EQ(labels[0]->getVector(1).neuronAt(0), 3U);
  EXPECT_EQ(factory->itemHistories().at(0)->histories().at("u").size(), 2U);

  // An inference batch leaves the history at 2 entries, as the last check of this test confirms.
  const auto tensors = factory->featurizeMapBatch({row});
  ASSERT_EQ(tensors.size(), 1U);
  EXPECT_EQ(tensors[0]->dim(), 5000U);

  MapInput unknown = row;
  // One unlisted column is enough to have the whole batch refused, in training and in inference
  // alike.
  unknown["zzz"] = "1";
  for (bool training : {false, true}) {
    expectError<std::invalid_argument>(
        [&] {
          if (training) {
            factory->featurizeTrainingBatch({row, unknown});
          } else {
            factory->featurizeMapBatch({row, unknown});
          }
        },
        "Input column name 'zzz' not found in data_types.");
  }
  // The valid row before the unknown one was not featurized either.
  EXPECT_EQ(factory->itemHistories().at(0)->histories().at("u").size(), 2U);
}

TEST(TabularDatasetFactoryTest, LoadersUseTheirFeaturizers) {
  auto factory = trackingFactory();
  const std::string path = writeFile("tracking.csv", trackingCsv(60));
  const MapInput row = {{"user", "u1"}, {"item", "x"}, {"amount", "1"}, {"date", "2024-02-01"}};
  // Taken while the histories are empty, as the baseline for the comparison after training data
  // has been loaded.
  const std::string before = inputOf(*factory, row);

  auto labelless = factory->makeLabellessDatasetLoader(sourceOf(path));
  // The 60 rows fit into one batch of up to 100, so batch 0 holds the whole file.
  const auto inputs_only = labelless->loadAll(100, false);
  ASSERT_EQ(inputs_only.size(), 1U);
  // An entry without items is accepted too: the inference featurizer may look users up but must
  // not record for them.
  EXPECT_TRUE(factory->itemHistories().at(0)->histories().empty() ||
              factory->itemHistories().at(0)->histories().begin()->second.empty());
  // Unshuffled: row i of the loader is line i of the file.
  std::vector<std::string> lines;
  std::istringstream file(trackingCsv(60));
  std::string line;
  std::getline(file, line);
  while (std::getline(file, line)) {
    lines.push_back(line);
  }
  // Featurizing the lines directly must match the loader, which shows that it uses the inference
  // featurizer.
  const auto direct = factory->inferenceFeaturizer()->featurize(lines);
  ASSERT_EQ(inputs_only[0]->len(), lines.size());
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(textOf(inputs_only[0]->batches()[0][i]), textOf(direct[0][i])) << i;
  }

  // The labelled loader uses the training featurizer, hence two datasets and recorded histories.
  auto loader = factory->makeDatasetLoader(sourceOf(path), true);
  EXPECT_EQ(loader->loadAll(100, false).size(), 2U);
  const size_t recorded = factory->itemHistories().at(0)->histories().at("u1").size();
  EXPECT_GT(recorded, 0U);
  const std::string after = inputOf(*factory, row);
  // User u1 now has items behind it, so the same row gives other features.
  EXPECT_NE(after, before);
  // The inference featurizer read the histories without recording the row.
  EXPECT_EQ(inputOf(*factory, row), after);
  EXPECT_EQ(factory->itemHistories().at(0)->histories().at("u1").size(), recorded);
}

// Only a loader without a shuffle configuration draws its seed.
TEST(TabularDatasetFactoryTest, DrawsAShuffleSeedOnlyWithoutAConfiguration) {
  auto factory = trackingFactory();
  const std::string path = writeFile("seeded.csv", trackingCsv(4));
  // Runs in step with the global generator: both are seeded with 7, so each draw from the one must
  // be matched by a draw from the other.
  std::mt19937 expected(7);
  set_seed(7);
  factory->makeDatasetLoader(sourceOf(path), false, dataset::DatasetShuffleConfig(10, 3));
  // Still the first number, so the loader with a configuration drew nothing.
  EXPECT_EQ(global_random::nextSeed(), expected());
  factory->makeDatasetLoader(sourceOf(path), true);
  // Skips the second number, which the loader without a configuration used up; the third is
  // compared next.
  expected();
  EXPECT_EQ(global_random::nextSeed(), expected());
}

// A table whose movies are described by a metadata file.
std::shared_ptr<TabularDatasetFactory> movieFactory(const std::string& metadata_text,
                                                    const std::string& name) {
  // The id column is the key that the movie column's values refer to, and genre is all that
  // describes a movie.
  auto metadata = std::make_shared<CategoricalMetadataConfig>(
      writeFile(name, metadata_text), "id",
      ColumnDataTypes{
          {"id", std::make_shared<CategoricalDataType>(std::nullopt, "str", std::nullopt, nullptr)},
          {"genre",
           std::make_shared<CategoricalDataType>(std::nullopt, "str", std::nullopt, nullptr)}},
      ',');
  // Three kinds of column: movie has metadata, plain is categorical without it and score is a
  // number, which lets the tests try updates on columns that cannot take them.
  ColumnDataTypes types = {
      {"movie", std::make_shared<CategoricalDataType>(std::nullopt, "str", std::nullopt, metadata)},
      {"plain", std::make_shared<CategoricalDataType>(std::nullopt, "str", std::nullopt, nullptr)},
      {"score", std::make_shared<NumericalDataType>(std::pair<double, double>{0, 1})}};
  return std::make_shared<TabularDatasetFactory>(types, UserTemporalRelationships{},
                                                 std::vector<dataset::BlockGroup>{},
                                                 std::set<std::string>{}, TabularOptions{}, false);
}

std::string metadataVectorOf(const TabularDatasetFactory& factory, const std::string& key) {
  return textOf(factory.metadataVectors().at("movie")->vectors().at(key));
}

// Featurizes a metadata row on its own, without storing it, to give the vector that a stored key
// is expected to have.
std::string featurizedMetadata(const TabularDatasetFactory& factory, const MapInput& row) {
  return textOf(
      factory.metadataFeaturizers().at("movie")->featurizeSample(dataset::MapSampleRef(row)).at(0));
}

TEST(TabularDatasetFactoryTest, BuildsMetadataVectorsFromTheLastRowOfAKey) {
  // Key 1 occurs twice: jazz, from the later row, must win over rock, and there are two vectors
  // for three rows.
  auto factory = movieFactory("id,genre\n1,rock\n2,pop\n1,jazz\n", "movies.csv");
  EXPECT_EQ(factory->metadataVectors().at("movie")->vectors().size(), 2U);
  EXPECT_EQ(metadataVectorOf(*factory, "1"),
            featurizedMetadata(*factory, {{"id", "1"}, {"genre", "jazz"}}));
  // The key column is not featurized.
  EXPECT_EQ(metadataVectorOf(*factory, "1"),
            featurizedMetadata(*factory, {{"id", "7"}, {"genre", "jazz"}}));
  EXPECT_NE(metadataVectorOf(*factory, "1"), metadataVectorOf(*factory, "2"));

  expectError<std::invalid_argument>(
      [&] {
        factory->buildMetadataVectors(
            "plain", CategoricalDataType(std::nullopt, "str", std::nullopt, nullptr));
      },
      "The given categorical column (plain) does not have a metadata config.");
}

TEST(TabularDatasetFactoryTest, UpdatedMetadataReachesTheInputFeaturizer) {
  auto factory = movieFactory("id,genre\n1,rock\n2,pop\n", "movies_update.csv");
  // Serves as the yardstick: built from a file that already says what the update will say.
  auto blues = movieFactory("id,genre\n1,blues\n2,pop\n", "movies_blues.csv");
  const MapInput row = {{"movie", "1"}, {"plain", "p"}, {"score", "0.5"}};
  EXPECT_NE(inputOf(*factory, row), inputOf(*blues, row));
  factory->updateMetadata("movie", {{"id", "1"}, {"genre", "blues"}});
  // The input featurizer sees the update without being rebuilt, because its block shares the
  // vectors with the factory.
  EXPECT_EQ(inputOf(*factory, row), inputOf(*blues, row));

  // Key 3 is new and gets added, while key 2 is overwritten and becomes equal to key 1, which is
  // blues by now.
  factory->updateMetadataBatch(
      "movie", {{{"id", "3"}, {"genre", "rock"}}, {{"id", "2"}, {"genre", "blues"}}});
  EXPECT_EQ(metadataVectorOf(*factory, "2"), metadataVectorOf(*factory, "1"));
  EXPECT_EQ(metadataVectorOf(*factory, "3"),
            featurizedMetadata(*factory, {{"id", "3"}, {"genre", "rock"}}));

  for (const std::string column : {"score", "plain", "nothing"}) {
    expectError<std::invalid_argument>(
        [&] {
          factory->updateMetadata(column, {{"id", "1"}, {"genre", "x"}});
        },
        "'" + column + "' is an invalid column.");
  }
  const std::string kept = metadataVectorOf(*factory, "1");
  // A row without the id column has no key to store under; nothing changes.
  EXPECT_THROW(factory->updateMetadata("movie", {{"genre", "x"}}), std::out_of_range);
  EXPECT_EQ(metadataVectorOf(*factory, "1"), kept);

  // The rows ahead of one without the key are stored; it and the rows after
  // it are not.
  const std::string rock = featurizedMetadata(*factory, {{"id", "1"}, {"genre", "rock"}});
  // Key 1 is blues so far. If rock gave the same vector, the checks below could not tell a stored
  // row from a skipped one.
  ASSERT_NE(kept, rock);
  EXPECT_THROW(factory->updateMetadataBatch("movie", {{{"id", "1"}, {"genre", "rock"}},
                                                      {{"genre", "x"}},
                                                      {{"id", "4"}, {"genre", "pop"}}}),
               std::out_of_range);
  EXPECT_EQ(metadataVectorOf(*factory, "1"), rock);
  EXPECT_EQ(factory->metadataVectors().at("movie")->vectors().count("4"), 0U);
  EXPECT_EQ(factory->metadataVectors().at("movie")->vectors().size(), 3U);
}

TEST(TabularDatasetFactoryTest, BinaryFormKeepsSharedMetadata) {
  auto factory = movieFactory("id,genre\n1,rock\n2,pop\n", "movies_saved.csv");
  std::ostringstream output;
  factory->save(output);
  std::istringstream input(output.str());
  auto read = TabularDatasetFactory::load(input);
  // The movie column is the one with a block of its own, so that block comes first, ahead of the
  // tabular one.
  const auto& blocks = read->inferenceFeaturizer()->blockGroups().at(0).blocks();
  auto metadata = std::dynamic_pointer_cast<dataset::MetadataCategoricalBlock>(blocks.at(0));
  ASSERT_TRUE(metadata);
  // Compares pointers: the block and the factory must share one set of vectors after loading, or
  // an update through the factory would not reach the features.
  EXPECT_EQ(metadata->metadata(), read->metadataVectors().at("movie"));
  const MapInput row = {{"movie", "2"}, {"plain", "p"}, {"score", "0.5"}};
  EXPECT_EQ(inputOf(*read, row), inputOf(*factory, row));
  read->updateMetadata("movie", {{"id", "2"}, {"genre", "rock"}});
  EXPECT_EQ(metadataVectorOf(*read, "2"), metadataVectorOf(*read, "1"));
}

std::string savedBytes(const TabularDatasetFactory& factory) {
  std::ostringstream output;
  factory.save(output);
  return output.str();
}

std::shared_ptr<TabularDatasetFactory> loaded(const std::string& bytes) {
  std::istringstream input(bytes);
  return TabularDatasetFactory::load(input);
}

TEST(TabularDatasetFactoryTest, BinaryFormWritesEmptyMapsAsZeroCounts) {
  TabularDatasetFactory factory(labelledTable(), {}, {labelGroup(4)}, {"label"}, {}, false);
  std::ostringstream featurizers;
  {
    // One archive for both, since ids of shared pointers run on from the first featurizer to the
    // second; two archives would write other bytes.
    ar::BinaryOutputArchive archive(featurizers);
    archive(factory.trainingFeaturizer(), factory.inferenceFeaturizer());
  }
  const std::string bytes = savedBytes(factory);
  ASSERT_GT(bytes.size(), featurizers.str().size() + 32);
  EXPECT_EQ(bytes.substr(0, featurizers.str().size()), featurizers.str());
  // Four empty maps, each an eight-byte count of zero, follow the featurizers directly.
  EXPECT_EQ(bytes.substr(featurizers.str().size(), 32), std::string(32, '\0'));
}

TEST(TabularDatasetFactoryTest, BinaryFormKeepsSharedHistories) {
  TabularOptions options;
  options.reserved = 9;
  options.contextual_columns = true;
  options.time_granularity = "w";
  options.lookahead = 1;
  options.feature_hash_range = 777;
  options.delimiter = ';';
  auto factory = trackingFactory(true, options);
  const MapInput row = {
      {"user", "u"}, {"item", "a"}, {"amount", "2"}, {"date", "2024-01-01"}, {"label", "3"}};
  factory->featurizeTrainingBatch({row});

  auto read = loaded(savedBytes(*factory));
  EXPECT_EQ(read->numLabelGroups(), 1U);
  EXPECT_EQ(read->excludedColumns(), std::set<std::string>{"label"});
  EXPECT_EQ(read->dataTypes().size(), factory->dataTypes().size());
  EXPECT_EQ(read->options().reserved, 9U);
  EXPECT_TRUE(read->options().contextual_columns);
  EXPECT_EQ(read->options().time_granularity, "w");
  EXPECT_EQ(read->options().lookahead, 1U);
  EXPECT_EQ(read->options().feature_hash_range, 777U);
  EXPECT_EQ(read->options().delimiter, ';');
  for (const auto& featurizer : {read->trainingFeaturizer(), read->inferenceFeaturizer()}) {
    const auto& blocks = featurizer->blockGroups().at(0).blocks();
    // The histories are the last two blocks, items before amounts.
    auto items =
        std::dynamic_pointer_cast<dataset::UserItemHistoryBlock>(blocks.at(blocks.size() - 2));
    auto counts = std::dynamic_pointer_cast<dataset::UserCountHistoryBlock>(blocks.back());
    ASSERT_TRUE(items);
    ASSERT_TRUE(counts);
    // Pointer identity again: with separate copies, training would record into one history while
    // inference read another.
    EXPECT_EQ(items->itemHistory(), read->itemHistories().at(0));
    EXPECT_EQ(counts->tracker(), read->quantityTrackers().at(1));
  }
  EXPECT_EQ(read->itemHistories().at(0)->histories().at("u").size(), 1U);

  MapInput next = row;
  next["item"] = "b";
  // Equal histories and equal options must give equal features for a row that neither has seen.
  EXPECT_EQ(inputOf(*read, next), inputOf(*factory, next));
  auto [inputs, labels] = read->featurizeTrainingBatch({next});
  EXPECT_EQ(inputs.size(), 1U);
  EXPECT_EQ(labels.size(), 1U);
  EXPECT_EQ(read->itemHistories().at(0)->histories().at("u").size(), 2U);
}

TEST(TabularDatasetFactoryTest, BinaryFormRefusesTruncatedBytes) {
  // Item histories only: a quantity tracker's sketches alone are 160 MB.
  auto factory = std::make_shared<TabularDatasetFactory>(
      labelledTable(),
      UserTemporalRelationships{{"user", {TemporalConfig::categorical("item", 3)}}},
      std::vector{labelGroup(4)}, std::set<std::string>{"label"}, TabularOptions{}, false);
  factory->featurizeTrainingBatch(
      {{{"user", "u"}, {"item", "a"}, {"amount", "2"}, {"date", "2024-01-01"}, {"label", "3"}}});
  const std::string bytes = savedBytes(*factory);
  EXPECT_EQ(loaded(bytes)->itemHistories().at(0)->histories().at("u").size(), 1U);
  // A working factory with contents of its own, to see that a failed load leaves it as it was.
  auto target = trackingFactory();
  const auto training = target->trainingFeaturizer();
  // Each length up to 64 is tried, then the steps grow with the length, such as 11 bytes at 640,
  // which keeps the number of loads small for long streams.
  for (size_t length = 0; length < bytes.size(); length += 1 + length / 64) {
    std::istringstream input(bytes.substr(0, length));
    ar::BinaryInputArchive archive(input);
    EXPECT_ANY_THROW(target->load(archive)) << length;
  }
  // The same featurizer object as before, so the failed loads replaced nothing.
  EXPECT_EQ(target->trainingFeaturizer(), training);
  EXPECT_EQ(target->numLabelGroups(), 1U);
}

// Rows whose label is named by a word of the text; the other columns and
// the user's history are noise.
std::string generatedCsv(size_t rows, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string text = "text,colour,size,date,user,item,label\n";
  for (size_t i = 0; i < rows; i++) {
    // The label is drawn first and written twice, as the last column and inside the first word:
    // label 2 gives word2. The other draws have no link to it.
    const uint32_t label = generator() % 4;
    text += "word" + std::to_string(label) + " noise" + std::to_string(generator() % 50) + " more" +
            std::to_string(generator() % 50) + ",c" + std::to_string(generator() % 5) + "," +
            std::to_string(generator() % 100) + ",2024-03-" + std::to_string(10 + i % 20) + ",u" +
            std::to_string(generator() % 10) + ",i" + std::to_string(generator() % 20) + "," +
            std::to_string(label) + "\n";
  }
  return text;
}

TEST(TabularDatasetFactoryTest, TrainsAModelThroughItsLoaders) {
  const ColumnDataTypes types = {
      {"text", std::make_shared<TextDataType>("words", "none", true)},
      {"colour", std::make_shared<CategoricalDataType>(std::nullopt, "str", std::nullopt, nullptr)},
      {"size", std::make_shared<NumericalDataType>(std::pair<double, double>{0, 100})},
      {"date", std::make_shared<DateDataType>()},
      {"user", std::make_shared<CategoricalDataType>(std::nullopt, "str", std::nullopt, nullptr)},
      {"item", std::make_shared<CategoricalDataType>(std::nullopt, "str", std::nullopt, nullptr)},
      {"label", std::make_shared<CategoricalDataType>(4, "int", std::nullopt, nullptr)}};
  TabularOptions options;
  // Has to match the size of the model's input layer, so both take it from here.
  options.feature_hash_range = 20000;
  auto factory = std::make_shared<TabularDatasetFactory>(
      types, UserTemporalRelationships{{"user", {"item"}}}, std::vector{labelGroup(4)},
      std::set<std::string>{"label"}, options, false);

  auto input = vorn::Input::make(options.feature_hash_range);
  auto hidden = vorn::FullyConnected::make(32, options.feature_hash_range, 1.0F, "relu", nullptr,
                                           true, 4, 100)
                    ->apply({input});
  auto output =
      vorn::FullyConnected::make(4, 32, 1.0F, "softmax", nullptr, true, 4, 100)->apply({hidden});
  auto label = vorn::Input::make(4);
  auto model =
      vorn::Model::make({input}, {output}, {vorn::CategoricalCrossEntropy::make(output, label)}, {},
                        vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
  vorn::Trainer trainer(model, std::nullopt, 1, nullptr);
  std::shared_ptr<dataset::DatasetLoader> training = factory->makeDatasetLoader(
      sourceOf(writeFile("generated_train.csv", generatedCsv(800, 1))), true);
  trainer.trainWithDatasetLoader(training, 3, 32, std::nullopt, 0.01F, {}, nullptr, {},
                                 std::nullopt, false, {}, false, false, std::nullopt, nullptr);

  // Seed 2 instead of 1 gives rows drawn apart from the training ones, under the same rule.
  std::shared_ptr<dataset::DatasetLoader> held_out = factory->makeDatasetLoader(
      sourceOf(writeFile("generated_test.csv", generatedCsv(200, 2))), false);
  // The prefix becomes part of the key, which is why the result is looked up as
  // val_categorical_accuracy.
  const auto accuracy = vorn::metrics::fromMetricNames(model, {"categorical_accuracy"}, "val_");
  const vorn::History validated =
      trainer.validateWithDatasetLoader(held_out, accuracy, false, false);
  // Guessing among four labels would score about 0.25, so 0.9 is out of reach unless the word
  // reaches the model through the text block.
  EXPECT_GT(validated.at("val_categorical_accuracy").back(), 0.9F);
}

}  // namespace
}  // namespace kestrin::automl
