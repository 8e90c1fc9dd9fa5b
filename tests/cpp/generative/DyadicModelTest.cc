/*
 * Checks a model that scores and trains on dyadic windows of a token sequence, with an optional
 * prompt as one more input. The backend helper builds a small softmax network with one input per
 * column, and the tests either score sequences directly or train on short counting rows. Scoring
 * tests look at the row shape, the index checks and the prompt's effect. Training tests use one
 * interval and batch size 1, so the expected trainer runs, batches and steps can be counted from
 * the rows.
 */
#include "generative/DyadicModel.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "common/ExpectError.h"
#include "generative/GenerativeFixtures.h"

namespace kestrin::vorn {
namespace {

using testing::expectError;
using testing::kVocabSize;

// Counts the trainer runs and epoch ends it sees.
class RunCounter final : public callbacks::Callback {
 public:
  // Goes up once for each trainer run, and one train() call may start several: one per chunk and
  // epoch.
  void onTrainBegin() final { runs++; }
  void onBatchEnd() final { batches++; }
  size_t runs = 0;
  size_t batches = 0;
};

std::shared_ptr<DyadicModel> backend(uint64_t n_intervals,
                                     std::optional<std::string> prompt_column = std::nullopt) {
  auto columns = testing::windowColumns(n_intervals);
  // The prompt column must be added before the network is built, because columns.size() sets its
  // number of inputs.
  if (prompt_column) {
    columns.emplace_back(*prompt_column);
  }
  return std::make_shared<DyadicModel>(testing::nextTokenModel(columns.size()),
                                       testing::dyadicInterval(n_intervals, prompt_column),
                                       columns);
}

TEST(DyadicModelTest, TakesItsVocabularyFromTheSingleOutput) {
  EXPECT_EQ(backend(2)->vocabSize(), kVocabSize);
  expectError<std::invalid_argument>(
      [] {
        // The second argument asks for two outputs, which leaves no single vocabulary size to
        // take.
        DyadicModel(testing::nextTokenModel(2, 2), testing::dyadicInterval(2, std::nullopt),
                    testing::windowColumns(2));
      },
      "Expected model to have a single output.");
}

TEST(DyadicModelTest, ScoresSequencesAndRefusesTokensBeyondTheVocabulary) {
  auto model = backend(2);
  auto probs = model->nextTokenProbs({}, {{1, 2, 3}, {4}});
  ASSERT_EQ(probs->batchSize(), 2);
  EXPECT_TRUE(probs->getVector(1).isDense());
  EXPECT_EQ(probs->getVector(1).len, kVocabSize);
  expectError<std::invalid_argument>(
      [&] {
        // Ids run from 0 to 11, so 12 is the first one refused.
        model->nextTokenProbs({}, {{1, 12}});
      },
      "Invalid index 12 for TokenArrayColumn with dimension 12.");

  auto prompted = backend(2, "prompt");
  expectError<std::invalid_argument>([&] { prompted->nextTokenProbs({13}, {{1}}); },
                                     "Invalid index 13 for TokenArrayColumn with dimension 12.");
  auto first = prompted->nextTokenProbs({1}, {{1, 2}});
  // The row is copied out before the second pass, so the comparison holds even if that pass reuses
  // the tensor's memory.
  std::vector<float> with_one(first->getVector(0).activations,
                              first->getVector(0).activations + kVocabSize);
  auto second = prompted->nextTokenProbs({7}, {{1, 2}});
  // Only the prompt differs between the two passes, so different scores show that it reaches the
  // network.
  EXPECT_NE(with_one, std::vector<float>(second->getVector(0).activations,
                                         second->getVector(0).activations + kVocabSize));
}

TEST(DyadicModelTest, TrainsChunkByChunk) {
  // One interval: blocks of two tokens, so each row of two tokens is one
  // sample and, at batch size 1, one batch.
  struct Case {
    std::optional<size_t> max_in_memory_batches;
    uint32_t epochs;
    size_t runs;
  };
  // Five rows make five batches. At most 2 in memory gives chunks of 2, 2 and 1, so 3 runs; no
  // limit gives one chunk, run once for each of 2 epochs; a limit of 10 holds everything in 1 run.
  for (const Case& c : std::vector<Case>{{2, 1, 3}, {std::nullopt, 2, 2}, {10, 1, 1}}) {
    auto model = backend(1);
    auto counter = std::make_shared<RunCounter>();
    auto history = model->train(
        testing::lines(testing::countingRows("tokens", 5, 2)), 0.01F, c.epochs, 1,
        {"categorical_accuracy"}, testing::lines(testing::countingRows("tokens", 2, 2)),
        {"categorical_accuracy"}, c.max_in_memory_batches, {counter}, nullptr);
    EXPECT_EQ(counter->runs, c.runs);
    EXPECT_EQ(counter->batches, 5 * c.epochs);
    // Each trainer run validates once, so the history grows by one entry per run, not per train()
    // call.
    EXPECT_EQ(history.at("val_categorical_accuracy").size(), c.runs);
  }
}

TEST(DyadicModelTest, RefusesWhatCannotTrain) {
  auto model = backend(1);
  auto train = [&](std::shared_ptr<dataset::DataSource> train_data,
                   std::shared_ptr<dataset::DataSource> val_data,
                   std::optional<size_t> max_batches) {
    model->train(std::move(train_data), 0.01F, 1, 1, {}, std::move(val_data), {}, max_batches, {},
                 nullptr);
  };
  auto rows = testing::countingRows("tokens", 3, 2);
  // The training rows are good here, so the error comes from the validation source, and its name
  // is the one reported.
  expectError<std::invalid_argument>(
      [&] { train(testing::lines(rows), testing::lines({}, "empty.jsonl"), 2); },
      "Could not load data from 'empty.jsonl'.");
  // No refusal up front: the first chunk of 0 batches reaches the trainer.
  expectError<std::runtime_error>(
      [&] { train(testing::lines(rows), testing::lines(rows), 0); },
      "Error: gradient_update_interval (1) exceeds num_batches (0). Model parameters will not be "
      "updated under this condition.");
  EXPECT_THROW(train(nullptr, nullptr, 2), std::invalid_argument);
  // All three refusals must come before any parameter update, the one raised inside the trainer
  // included.
  EXPECT_EQ(model->getModel()->trainSteps(), 0);

  // No validation source: training without validation.
  auto history = model->train(testing::lines(rows), 0.01F, 1, 1, {}, nullptr,
                              {"categorical_accuracy"}, std::nullopt, {}, nullptr);
  // Validation metrics were requested, but with no validation source they are ignored and not
  // reported.
  EXPECT_FALSE(history.contains("val_categorical_accuracy"));
  // Three rows at batch size 1 for one epoch make 3 steps, counted from 0 because the refused
  // calls added none.
  EXPECT_EQ(model->getModel()->trainSteps(), 3);
}

}  // namespace
}  // namespace kestrin::vorn
