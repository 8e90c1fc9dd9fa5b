#include "generative/ContextualModel.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "generative/BeamSearchDecoder.h"
#include "generative/GenerativeFixtures.h"
#include "generative/GenerativeModel.h"
#include "utils/Exceptions.h"

namespace kestrin::vorn {
namespace {

using testing::expectError;
using testing::kVocabSize;
using Tokens = std::vector<uint32_t>;

std::vector<float> row(const TensorPtr& probs, size_t i) {
  const VornVector& vector = probs->getVector(i);
  return std::vector<float>(vector.activations, vector.activations + vector.len);
}

std::shared_ptr<ContextualModel> backend(size_t num_inputs) {
  return std::make_shared<ContextualModel>(testing::nextTokenModel(num_inputs),
                                           testing::smallFeaturizer());
}

History trainOnCounts(ContextualModel& model, size_t epochs = 3) {
  return model.train(testing::lines(testing::countingRows("target", 20, 6, R"(, "prompt": "3")")),
                     0.01F, epochs, 8, {"categorical_accuracy"},
                     testing::lines(testing::countingRows("target", 4, 6)),
                     {"categorical_accuracy"}, std::nullopt, {}, nullptr);
}

TEST(ContextualModelTest, ScoresOneDenseRowPerSequence) {
  auto model = backend(3);
  auto probs = model->nextTokenProbs({}, {{1, 2}, {}, {4, 5, 6, 7}});
  ASSERT_EQ(probs->batchSize(), 3);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(probs->getVector(i).isDense());
    EXPECT_EQ(probs->getVector(i).len, kVocabSize);
  }
}

bool anyPromptChangesTheScores(ContextualModel& model) {
  const auto with_none = row(model.nextTokenProbs({}, {{1, 2, 3}}), 0);
  bool any_differs = false;
  for (uint32_t token = 0; token < kVocabSize; token++) {
    any_differs |= row(model.nextTokenProbs({token}, {{1, 2, 3}}), 0) != with_none;
  }
  return any_differs;
}

TEST(ContextualModelTest, UsesThePromptViewOnlyWithFourInputs) {
  for (size_t num_inputs : {3, 4}) {
    SCOPED_TRACE(num_inputs);
    auto model = backend(num_inputs);
    // Checked before training: training may leave every prompt embedding all
    // zero after the relu (about one shuffle seed in 300 did), and then no
    // prompt can change the scores.
    EXPECT_EQ(anyPromptChangesTheScores(*model), num_inputs == 4);
    auto history = trainOnCounts(*model, 1);
    EXPECT_EQ(history.at("val_categorical_accuracy").size(), 1);
    if (num_inputs == 3) {
      EXPECT_FALSE(anyPromptChangesTheScores(*model));
    }
  }
}

std::shared_ptr<GenerativeModel> shortContextModel(uint32_t short_context_length) {
  auto featurizer = std::make_shared<dataset::TextGenerationFeaturizer>(3, 1, short_context_length,
                                                                        kVocabSize, false, false);
  return std::make_shared<GenerativeModel>(
      std::make_shared<ContextualModel>(testing::nextTokenModel(4), featurizer),
      std::unordered_set<uint32_t>{}, std::unordered_set<uint32_t>{}, 0.5F);
}

// A pass holds the whole short context of every candidate it scores: 2^24
// slots fit one context at load, but not the pass under the limit, which
// is refused naming the file's setting before any scoring, the decoder left
// as it was. A call is refused before its first step when a later step's
// wider pass cannot fit.
TEST(ContextualModelTest, RefusesShortContextsAPassCannotHoldBeforeScoring) {
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  auto model = shortContextModel(uint32_t{1} << 24);
  const std::vector<std::function<void()>> calls = {
      [&] {
        model->generate({1, 2, 3}, {1}, 2, 2, std::nullopt);
      },
      [&] {
        auto decoder = model->streamingGenerate({1, 2, 3}, {1}, 1, 2, 2, std::nullopt);
        try {
          decoder.next();
        } catch (const exceptions::OutOfMemory&) {
          if (decoder.candidates() == std::vector<Tokens>{{1, 2, 3}} &&
              model->getModel()->inputs().front()->tensor() == nullptr) {
            throw;
          }
        }
      },
  };
  for (const auto& call : calls) {
    EXPECT_TRUE(kestrin::testing::refusedWithinMemory(
        uint64_t{128} << 20, call, "Invalid parameter: short_context_length asks for "));
  }
}

// A pass over two candidates holds their short contexts once each, beside
// the previous pass's, which the model keeps until it is handed the new
// ones: at 2^23 slots (64 MB a context) the second step takes 192 MB.
TEST(ContextualModelTest, DecodesWithinWhatItsPassesHold) {
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  auto model = shortContextModel(uint32_t{1} << 23);
  EXPECT_TRUE(kestrin::testing::runsWithinMemory(uint64_t{240} << 20, [&] {
    // The child has no thread pool.
    omp_set_num_threads(1);
    if (model->generate({1, 2, 3}, {1}, 2, 2, std::nullopt).size() != 2) {
      std::abort();
    }
  }));
}

// Training featurizes every sample of a line, each with its whole short
// context: a line of 40 tokens at 2^24 slots is refused naming the file's
// setting before any sample is made, and nothing is trained.
TEST(ContextualModelTest, RefusesTrainingSamplesTheMachineCannotHold) {
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  auto model = shortContextModel(uint32_t{1} << 24);
  EXPECT_TRUE(kestrin::testing::refusedWithinMemory(
      uint64_t{1} << 30,
      [&] {
        try {
          model->train(testing::lines(testing::countingRows("target", 1, 40)), 0.01F, 1, 8, {},
                       nullptr, {}, std::nullopt, {}, nullptr);
        } catch (const exceptions::OutOfMemory&) {
          if (model->getModel()->trainSteps() == 0) {
            throw;
          }
        }
      },
      "Invalid parameter: short_context_length asks for "));
}

// The loaded samples fit, but not their copy into tensors beside them.
TEST(ContextualModelTest, RefusesTrainingTensorsTheMachineCannotHoldBesideTheSamples) {
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  // Nine samples of 32 MB each.
  auto model = shortContextModel(uint32_t{1} << 22);
  EXPECT_TRUE(kestrin::testing::refusedWithinMemory(
      uint64_t{400} << 20,
      [&] {
        model->train(testing::lines(testing::countingRows("target", 1, 10)), 0.01F, 1, 8, {},
                     nullptr, {}, std::nullopt, {}, nullptr);
      },
      "Invalid parameter: short_context_length asks for "));
}

TEST(ContextualModelTest, RefusesStreamingAndUnsupportedModels) {
  for (std::optional<size_t> max_batches : {size_t(0), size_t(1), size_t(100)}) {
    expectError<std::runtime_error>(
        [&] {
          backend(3)->train(testing::lines({R"({"target": "1 2"})"}), 0.1F, 1, 4, {}, nullptr, {},
                            max_batches, {}, nullptr);
        },
        "Streaming data loading is not implemented for ContextualModel");
  }
  for (size_t num_inputs : {2, 5}) {
    auto model = backend(num_inputs);
    expectError<std::invalid_argument>(
        [&] { trainOnCounts(*model); },
        "Unsupported model input size (" + std::to_string(num_inputs) +
            "). Featurization logic doesnot fits for this model's inputs.");
    EXPECT_EQ(model->getModel()->trainSteps(), 0);
    // The input count is checked after the data is loaded.
    expectError<std::invalid_argument>(
        [&] {
          model->train(testing::lines({}), 0.1F, 1, 4, {}, nullptr, {}, std::nullopt, {}, nullptr);
        },
        "Did not find any data to load from the data source.");
  }
  EXPECT_THROW(backend(3)->train(nullptr, 0.1F, 1, 4, {}, nullptr, {}, std::nullopt, {}, nullptr),
               std::invalid_argument);
}

TEST(ContextualModelTest, TrainsWithoutValidationData) {
  auto model = backend(4);
  auto history = model->train(testing::lines(testing::countingRows("target", 10, 5)), 0.01F, 2, 8,
                              {"categorical_accuracy"}, nullptr, {"categorical_accuracy"},
                              std::nullopt, {}, nullptr);
  EXPECT_EQ(history.at("train_categorical_accuracy").size(), 2);
  EXPECT_FALSE(history.contains("val_categorical_accuracy"));
  EXPECT_GT(model->getModel()->trainSteps(), 0);
}

TEST(ContextualModelTest, LoadsDataWithoutThePromptViewForThreeInputs) {
  for (size_t num_inputs : {3, 4}) {
    auto [inputs, labels] =
        backend(num_inputs)
            ->loadData(testing::lines(testing::countingRows("target", 3, 4)), 5, false);
    // Three lines of 4 tokens give 9 samples: two batches.
    ASSERT_EQ(inputs.size(), 2);
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(inputs[0].size(), num_inputs);
    EXPECT_EQ(labels[1][0]->batchSize(), 4);
  }
}

}  // namespace
}  // namespace kestrin::vorn
