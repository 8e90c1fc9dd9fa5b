/*
 * Trains a small keyword model from CSV files read in chunks, and checks how chunks, epochs, stops
 * and refusals show up in the model's counters and in the returned history. Each test writes its
 * own files to the temporary directory, wraps them in loaders that hash tokens and labels to ids,
 * and trains through one helper with named settings. Recorder callbacks count hooks and can ask
 * for a stop from inside a run. Trainer, model and loader keep their state between calls, so the
 * order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "data/Loader.h"
#include "data/iterators/CsvIterator.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/tabular/StringHash.h"
#include "engine/KeywordTask.h"
#include "engine/TrainerFixtures.h"
#include "engine/metrics/MetricNames.h"
#include "engine/train/Trainer.h"
#include "utils/random/Random.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using testing::Recorder;

// Eight keywords and eight distractors hash to distinct ids of this range
// under this seed, so every row's label can be told from its distractor.
constexpr uint32_t kStreamingDim = 64;
constexpr uint32_t kSeed = 42;

constexpr size_t kRows = 200;
constexpr size_t kStreamingBatchSize = 10;  // 20 batches an epoch

// A CSV file whose rows hold a keyword and a distractor in either order, and
// the keyword as the label.
std::string writeStreamingCsv(const std::string& name, size_t rows, uint32_t seed) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream file(path);
  file << "tokens,label\n";
  // The seed picks the rows: training files use 1 and the validation file 2, so the model is
  // scored on a separately drawn sequence.
  std::mt19937 generator(seed);
  for (size_t row = 0; row < rows; row++) {
    const std::string keyword = "kw" + std::to_string(random::uniformInt(generator, 0, 7));
    const std::string distractor = "other" + std::to_string(random::uniformInt(generator, 0, 7));
    // A random order keeps the position from giving the label away; taking the first token would
    // be right only about half the time.
    const bool keyword_first = random::uniformInt(generator, 0, 1) == 0;
    file << (keyword_first ? keyword + " " + distractor : distractor + " " + keyword) << ","
         << keyword << "\n";
  }
  return path;
}

// Without shuffling nothing is read ahead of the batches asked for.
std::shared_ptr<data::Loader> streamingLoader(const std::string& path, bool shuffle = true) {
  // Both columns are hashed with the same range and seed, so a keyword gets the same id as a token
  // and as a label: in the row "kw3 other5,kw3" the label id equals the id of the first token.
  // Tokens are split at spaces, labels are not.
  auto pipeline = std::make_shared<data::Pipeline>(std::vector<data::TransformationPtr>{
      std::make_shared<data::StringHash>("tokens", "token_ids", kStreamingDim, ' ', kSeed),
      std::make_shared<data::StringHash>("label", "label_ids", kStreamingDim, std::nullopt,
                                         kSeed)});
  return std::make_shared<data::Loader>(
      std::make_shared<data::CsvIterator>(path, ',', kStreamingBatchSize), pipeline, nullptr,
      std::vector<data::OutputColumns>{data::OutputColumns("token_ids")},
      std::vector<data::OutputColumns>{data::OutputColumns("label_ids")}, kStreamingBatchSize,
      shuffle,
      /* verbose= */ false, /* shuffle_buffer_size= */ shuffle ? 50 : 0, /* shuffle_seed= */ 3);
}

// Settings of one training run. Tests fill it with designated initialisers, which must follow the
// order of declaration, so moving a field breaks the calls that name it.
struct StreamingCall {
  uint32_t epochs = 1;
  float learning_rate = 0.01F;
  // The largest number of batches loaded per chunk. Unset, the whole epoch is loaded at once; 0 is
  // refused.
  std::optional<uint64_t> max_in_memory_batches{};
  metrics::MetricMap train_metrics{};
  std::shared_ptr<data::Loader> validation_data{};
  metrics::MetricMap validation_metrics{};
  std::vector<callbacks::CallbackPtr> callbacks{};
};

// The history handed back also holds values from the trainer's earlier calls, validation included,
// so a test that reuses a trainer has to count those in.
History trainStreamingFrom(Trainer& trainer, const std::shared_ptr<data::Loader>& loader,
                           const StreamingCall& call) {
  return trainer.trainWithDataLoader(loader, call.epochs, call.max_in_memory_batches,
                                     call.learning_rate, call.train_metrics, call.validation_data,
                                     call.validation_metrics, std::nullopt, false, call.callbacks,
                                     false, false, std::nullopt, nullptr);
}

TEST(TrainerStreaming, LearnsFromCsvChunksWithUpdatesCountedOverTheEpoch) {
  ModelPtr model = testing::keywordModel(kStreamingDim);
  const std::string validation_path = writeStreamingCsv("keywords_validation.csv", 100, 2);
  // Every fourth batch of an epoch updates: 20 batches in chunks of 6, 6, 6
  // and 2 make five updates, the last chunk being shorter than the interval.
  Trainer trainer(model, std::nullopt, /* gradient_update_interval= */ 4, nullptr);
  const auto accuracy = metrics::fromMetricNames(model, {"categorical_accuracy"}, "val_");
  History before =
      trainer.validateWithDataLoader(streamingLoader(validation_path), accuracy, false, false);
  EXPECT_LT(before.at("val_categorical_accuracy").back(), 0.75F);

  constexpr uint32_t kEpochs = 6;
  // Streaming validates after the epoch's end, not before it.
  std::vector<size_t> validations_at_epoch_end;
  // The validation before training already left one entry in the series. Length 1 at the end of
  // the first epoch therefore means that this epoch's own pass has not run yet; a pass before the
  // hook would make it 2.
  auto recorder = std::make_shared<Recorder>([&](const std::string& hook, Recorder& r) {
    if (hook == "epoch_end") {
      validations_at_epoch_end.push_back(r.seriesLength("val_times"));
    }
  });
  History history = trainStreamingFrom(
      trainer, streamingLoader(writeStreamingCsv("keywords_train.csv", kRows, 1)),
      {.epochs = kEpochs,
       .learning_rate = 0.05F,
       .max_in_memory_batches = 6,
       .train_metrics = metrics::fromMetricNames(model, {"loss"}, "train_"),
       .validation_data = streamingLoader(validation_path),
       .validation_metrics = accuracy,
       .callbacks = {recorder}});

  // Counting batches afresh in each chunk would give one update per chunk of 6 and none for the
  // last 2, so 18 steps over six epochs instead of 30.
  EXPECT_EQ(model->trainSteps(), kEpochs * 5);
  EXPECT_EQ(recorder->count("batch_begin"), kEpochs * 20);
  EXPECT_EQ(model->epochs(), kEpochs);
  EXPECT_EQ(recorder->count("train_end"), 1u);
  EXPECT_EQ(validations_at_epoch_end, (std::vector<size_t>{1, 2, 3, 4, 5, 6}));
  // Every chunk writes its running value.
  EXPECT_EQ(history.at("train_loss").size(), kEpochs * 4);
  EXPECT_EQ(history.at("epoch_times").size(), kEpochs);
  const auto& accuracies = history.at("val_categorical_accuracy");
  ASSERT_EQ(accuracies.size(), 1u + kEpochs);
  EXPECT_GT(accuracies.back(), 0.95F);
}

// Without a chunk size the 20 batches form a single chunk, so one loss value is written where
// chunks of 6 would write four. The updates stay at 20 / 4 = 5.
TEST(TrainerStreaming, LoadsEverythingAtOnceWithoutAChunkSize) {
  ModelPtr model = testing::keywordModel(kStreamingDim);
  Trainer trainer(model, std::nullopt, 4, nullptr);
  auto loader = streamingLoader(writeStreamingCsv("keywords_whole.csv", kRows, 1));
  History history = trainStreamingFrom(
      trainer, loader, {.train_metrics = metrics::fromMetricNames(model, {"loss"}, "train_")});
  EXPECT_EQ(model->trainSteps(), 5u);
  EXPECT_EQ(history.at("train_loss").size(), 1u);
}

TEST(TrainerStreaming, AStopEndsTheRunAndLeavesTheLoaderWhereItStopped) {
  ModelPtr model = testing::keywordModel(kStreamingDim);
  Trainer trainer(model, std::nullopt, 1, nullptr);
  // Left unshuffled so that the loader's position after a stop is just what the chunks have read;
  // the batch counts below depend on it.
  auto loader =
      streamingLoader(writeStreamingCsv("keywords_stop.csv", kRows, 1), /* shuffle= */ false);
  auto stopAt = [](const std::string& at, size_t occurrence) {
    // Copies the hook name and the number, as the recorder outlives this call's arguments. The
    // count already includes the hook being run, so occurrence 8 stops at the eighth batch_end and
    // no ninth batch begins.
    return std::make_shared<Recorder>([=](const std::string& hook, Recorder& r) {
      if (hook == at && r.count(hook) == occurrence) {
        r.requestStop();
      }
    });
  };
  const auto train_metrics = metrics::fromMetricNames(model, {"loss"}, "train_");

  // Within the second chunk: no further chunk runs, that chunk writes no
  // value, and the rest of the chunk is dropped.
  auto within = stopAt("batch_end", 8);
  History history = trainStreamingFrom(trainer, loader,
                                       {.epochs = 3,
                                        .max_in_memory_batches = 6,
                                        .train_metrics = train_metrics,
                                        .callbacks = {within}});
  EXPECT_EQ(within->count("batch_begin"), 8u);
  // A stopped epoch still gets its epoch_end hook and its time, but train_end is skipped and the
  // model's epoch count stays at 0.
  EXPECT_EQ(within->count("epoch_end"), 1u);
  EXPECT_EQ(within->count("train_end"), 0u);
  EXPECT_EQ(history.at("train_loss").size(), 1u);
  EXPECT_EQ(history.at("epoch_times").size(), 1u);
  EXPECT_EQ(model->epochs(), 0u);

  // The next call goes on after the two chunks read: 8 batches, then a stop
  // at the epoch's end leaves the loader exhausted and the epoch uncounted.
  auto at_end = stopAt("epoch_end", 1);
  // Two chunks of 6 took 12 of the 20 batches, though only 8 of them trained. The 8 left arrive as
  // chunks of 6 and 2.
  trainStreamingFrom(trainer, loader,
                     {.epochs = 3, .max_in_memory_batches = 6, .callbacks = {at_end}});
  EXPECT_EQ(at_end->count("batch_begin"), 8u);
  EXPECT_EQ(at_end->count("epoch_begin"), 1u);
  EXPECT_EQ(model->epochs(), 0u);
  EXPECT_EQ(model->trainSteps(), 16u);

  // An exhausted loader holds no batch to update from, before anything trains.
  const std::vector<float> parameters = model->getFlattenedParameters();
  expectError<std::runtime_error>(
      [&] { trainStreamingFrom(trainer, loader, {.epochs = 2, .max_in_memory_batches = 6}); },
      "Error: gradient_update_interval (1) exceeds num_batches (0). Model parameters will not be "
      "updated under this condition.");
  EXPECT_EQ(model->getFlattenedParameters(), parameters);
  EXPECT_EQ(model->epochs(), 0u);

  // Restarted, it trains whole epochs again.
  loader->restart();
  // A new recorder counts from zero. One restart by hand is enough for both epochs: 2 x 20 batches
  // run, the first epoch is counted, and the second, stopped at its end, is not. In-memory
  // training does count an epoch stopped there.
  auto counted = stopAt("epoch_end", 2);
  trainStreamingFrom(trainer, loader,
                     {.epochs = 3, .max_in_memory_batches = 6, .callbacks = {counted}});
  EXPECT_EQ(counted->count("batch_begin"), 40u);
  EXPECT_EQ(model->epochs(), 1u);
  EXPECT_EQ(model->trainSteps(), 16u + 40);
}

TEST(TrainerStreaming, RefusesWhatCannotTrain) {
  ModelPtr model = testing::keywordModel(kStreamingDim);
  // Zero rows still write the header, so the file exists and has column names but no data.
  const std::string empty = writeStreamingCsv("keywords_empty.csv", 0, 1);
  const std::string two_batches =
      writeStreamingCsv("keywords_two_batches.csv", 2 * kStreamingBatchSize, 1);
  Trainer trainer(model, std::nullopt, 1, nullptr);
  Trainer every_three(model, std::nullopt, 3, nullptr);

  expectError<std::runtime_error>(
      [&] { trainStreamingFrom(trainer, streamingLoader(empty), {.max_in_memory_batches = 4}); },
      "Error: gradient_update_interval (1) exceeds num_batches (0). Model parameters will not be "
      "updated under this condition.");
  // Checked over the whole epoch, not per chunk.
  expectError<std::runtime_error>(
      [&] {
        trainStreamingFrom(every_three, streamingLoader(two_batches), {.max_in_memory_batches = 1});
      },
      "Error: gradient_update_interval (3) exceeds num_batches (2). Model parameters will not be "
      "updated under this condition.");
  // Without a chunk size an empty file fails while loading, with another exception type and the
  // path in the message, rather than at the interval check.
  expectError<std::invalid_argument>(
      [&] { trainStreamingFrom(trainer, streamingLoader(empty), {}); },
      "Could not load data from '" + empty + "'.");
  expectError<std::invalid_argument>(
      [&] {
        trainStreamingFrom(trainer, streamingLoader(two_batches), {.max_in_memory_batches = 0});
      },
      "Invalid parameter: max_in_memory_batches must be greater than 0.");
  expectError<std::invalid_argument>([&] { trainStreamingFrom(trainer, nullptr, {}); },
                                     "Cannot train or validate without a data loader.");
  expectError<std::invalid_argument>(
      [&] {
        trainStreamingFrom(trainer, streamingLoader(two_batches), {.learning_rate = -INFINITY});
      },
      "Invalid parameter: learning_rate must be a finite number, found -inf.");
  // Without an epoch no step reads the rate.
  for (std::optional<uint64_t> chunk : {std::optional<uint64_t>{}, std::optional<uint64_t>{1}}) {
    trainStreamingFrom(trainer, streamingLoader(two_batches),
                       {.epochs = 0, .learning_rate = NAN, .max_in_memory_batches = chunk});
  }
  EXPECT_EQ(model->trainSteps(), 0u);
  EXPECT_EQ(model->epochs(), 0u);
}

}  // namespace
}  // namespace kestrin::vorn
