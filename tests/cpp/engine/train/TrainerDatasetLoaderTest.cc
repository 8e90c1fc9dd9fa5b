/*
 * Trains and validates a small keyword model from CSV files read through a dataset loader. Each
 * row is written as two ids and a label, and the column groups turn it into one input and one
 * label tensor per batch. One test streams the file in chunks and checks the step counts, the
 * metric history and the accuracy on held-out rows. The other hands the trainer loaders whose
 * tensors do not fit the model, or whose file has no rows.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "common/IdBlock.h"
#include "dataset/FileDataSource.h"
#include "dataset/featurizers/TabularFeaturizer.h"
#include "dataset/loaders/DatasetLoader.h"
#include "engine/KeywordTask.h"
#include "engine/metrics/MetricNames.h"
#include "engine/train/Trainer.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using kestrin::testing::IdBlock;

// The samples, the id blocks and the model share this dimension, so that the ids written to a file
// fit the tensors built from it.
constexpr uint32_t kDim = 48;
constexpr uint32_t kBatchSize = 10;

// Rows of two ids, a keyword and a distractor in either order, labelled with
// the keyword.
std::string writeKeywordCsv(const std::string& name, size_t rows, uint32_t seed) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream file(path);
  for (const auto& sample : testing::keywordSamples(rows, kDim, seed)) {
    file << sample.first << "," << sample.second << "," << sample.keyword << "\n";
  }
  // The stream closes as the function returns, so the rows are on disk before a loader opens the
  // path.
  return path;
}

dataset::BlockGroup idGroup(std::vector<uint32_t> columns) {
  std::vector<dataset::ColumnIdentifier> identifiers;
  for (uint32_t column : columns) {
    identifiers.emplace_back(column);
  }
  // All columns of a group go through one block into one tensor. The number of groups therefore
  // sets how many tensors the loader makes per batch.
  return dataset::BlockGroup({std::make_shared<IdBlock>(std::move(identifiers), kDim)});
}

std::shared_ptr<dataset::DatasetLoader> keywordLoader(const std::string& path,
                                                      std::vector<dataset::BlockGroup> groups) {
  return std::make_shared<dataset::DatasetLoader>(
      std::make_shared<dataset::FileDataSource>(path),
      std::make_shared<dataset::TabularFeaturizer>(std::move(groups)), /* shuffle= */ true,
      dataset::DatasetShuffleConfig(50, 3));
}

std::shared_ptr<dataset::DatasetLoader> keywordLoader(const std::string& path) {
  // Columns 0 and 1 together form the input, and column 2 forms the label.
  return keywordLoader(path, {idGroup({0, 1}), idGroup({2})});
}

// Fixes the arguments that these tests do not vary, leaving the epochs, the chunk size and the
// validation to the caller.
History trainFrom(Trainer& trainer, const std::shared_ptr<dataset::DatasetLoader>& loader,
                  uint32_t epochs, std::optional<uint32_t> max_in_memory_batches,
                  const std::shared_ptr<dataset::DatasetLoader>& validation,
                  const metrics::MetricMap& validation_metrics) {
  return trainer.trainWithDatasetLoader(loader, epochs, kBatchSize, max_in_memory_batches, 0.05F,
                                        {}, validation, validation_metrics, std::nullopt, false, {},
                                        false, false, std::nullopt, nullptr);
}

TEST(TrainerDatasetLoader, LearnsFromACsvFileStreamedInChunks) {
  ModelPtr model = testing::keywordModel(kDim);
  Trainer trainer(model, std::nullopt, 1, nullptr);
  const auto accuracy = metrics::fromMetricNames(model, {"categorical_accuracy"}, "val_");
  // Another seed than the training file's, so accuracy is measured on separately drawn rows.
  const std::string held_out = writeKeywordCsv("block_keywords_held_out.csv", 100, 2);
  History before =
      trainer.validateWithDatasetLoader(keywordLoader(held_out), accuracy, false, false);
  // A low accuracy before training shows that the 0.9 demanded at the end was learned and not
  // there from the start.
  EXPECT_LT(before.at("val_categorical_accuracy").back(), 0.75F);

  constexpr uint32_t kEpochs = 6;
  // 200 rows make 20 batches an epoch, streamed as 6, 6, 6 and 2.
  History history =
      trainFrom(trainer, keywordLoader(writeKeywordCsv("block_keywords.csv", 200, 1)), kEpochs,
                /* max_in_memory_batches= */ 6, keywordLoader(held_out), accuracy);
  // 6 epochs of 20 batches are 120 updates. Splitting an epoch into chunks must neither drop the
  // short last chunk nor add steps.
  EXPECT_EQ(model->trainSteps(), kEpochs * 20);
  // Each epoch is streamed as 4 chunks, yet it must count once.
  EXPECT_EQ(model->epochs(), kEpochs);
  // The trainer's history carries on across calls: one entry from the validation before training
  // and one for each of the 6 epochs make 7.
  EXPECT_EQ(history.at("val_categorical_accuracy").size(), 1 + kEpochs);

  History validated =
      trainer.validateWithDatasetLoader(keywordLoader(held_out), accuracy, false, false);
  EXPECT_GT(validated.at("val_categorical_accuracy").back(), 0.9F);
}

TEST(TrainerDatasetLoader, RefusesALoaderOfAnotherShape) {
  ModelPtr model = testing::keywordModel(kDim);
  Trainer trainer(model, std::nullopt, 1, nullptr);
  const std::string path = writeKeywordCsv("block_keywords_shape.csv", 20, 1);
  const std::string message =
      "DatasetLoader generated 3 but the model was expecting 1 inputs and 1 labels.";
  // Loading everything at once and streaming 2 batches at a time must both refuse the loader with
  // the same message.
  for (std::optional<uint32_t> chunk : {std::optional<uint32_t>(), std::optional<uint32_t>(2)}) {
    // Three groups make three tensors where the model takes one input and one label. The loader is
    // built anew each turn so that an earlier attempt cannot have used up its data.
    auto loader = keywordLoader(path, {idGroup({0}), idGroup({1}), idGroup({2})});
    expectError<std::invalid_argument>([&] { trainFrom(trainer, loader, 1, chunk, nullptr, {}); },
                                       message);
  }
  // Validation has to make the same check as training.
  expectError<std::invalid_argument>(
      [&] {
        trainer.validateWithDatasetLoader(
            keywordLoader(path, {idGroup({0}), idGroup({1}), idGroup({2})}), {}, false, false);
      },
      message);

  // A file without rows must raise an error instead of finishing an epoch of no batches.
  auto empty = keywordLoader(writeKeywordCsv("block_keywords_empty.csv", 0, 1));
  expectError<std::runtime_error>([&] { trainFrom(trainer, empty, 1, std::nullopt, nullptr, {}); },
                                  "Unable to load data from data source.");
}

}  // namespace
}  // namespace kestrin::vorn
