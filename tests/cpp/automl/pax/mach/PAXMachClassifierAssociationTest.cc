/*
 * Runs association, up-voting and their training variants on PAXMachClassifier, with and without a
 * sampler. backend() builds and trains a model of 10 labels; the tests then compare its step
 * counter, a copy of its output weights, its index and its sampler before and after a call. The
 * "rlhf" option or enableRlhf creates the sampler, training fills it, and clearing the index
 * empties it, so whether balancing samples can be drawn depends on the order of these calls. The
 * last test checks the choice of buckets for a hash label without a model.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "automl/pax/mach/MachClassifierFixtures.h"
#include "automl/pax/mach/OutputLayerWeights.h"
#include "automl/pax/mach/PAXMachClassifier.h"
#include "common/ExpectError.h"
#include "common/TensorRows.h"
#include "common/VectorDataSource.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;
using kestrin::testing::VectorDataSource;
using testing::buildClassifier;
using testing::outputLayerWeights;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string kNoRlhf =
    "This model was not configured to support rlhf. Please pass {'rlhf': True} in the model "
    "options or call enable_rlhf().";
const std::string kNothingStored =
    "Cannot call associate before training, coldstarting, or introducing documents.";
const std::string kSkewed =
    "Warning: using precision/recall with associate_train can cause skewed results since the "
    "association samples may not have a true label.\n";

TrainOptions quiet() {
  TrainOptions options;
  options.verbose = false;
  return options;
}

// One row for each of the ids 0 .. 9, which are all the classes backend() declares; training on it
// again adds no label to the index.
std::shared_ptr<VectorDataSource> trainingData() {
  std::vector<std::string> lines{"text,id"};
  for (uint32_t id = 0; id < 10; id++) {
    lines.push_back("word" + std::to_string(id) + " filler," + std::to_string(id));
  }
  return std::make_shared<VectorDataSource>(std::move(lines));
}

// 10 labels of 3 hashes in 40 buckets; with a sampler filled by training.
std::unique_ptr<PAXMachClassifier> backend(bool rlhf) {
  ArgumentMap options;
  options.set("extreme_output_dim", uint32_t{40});
  options.set("extreme_num_hashes", uint32_t{3});
  // Set before construction, so the sampler is there when train runs and gets the ten documents.
  options.set("rlhf", rlhf);
  auto mach = buildClassifier(10, options);
  mach->train(trainingData(), 0.01F, 1, {}, nullptr, {}, {}, quiet(), nullptr, {}, {});
  return mach;
}

TEST(PAXMachClassifierAssociation, AssociationAfterClearingTrainsOnItsOwnSamples) {
  auto mach = backend(true);
  mach->clearIndex();
  const Pairs pairs = {{"new words", "word1 filler"}};
  // A single balancing sample is enough to need the sampler, which clearing left empty. The call
  // further down asks for 0 and goes through.
  expectError<std::runtime_error>(
      [&] { mach->associate(pairs, 3, 4, /* n_balancing_samples= */ 1, 0.01F, 1, false, 10); },
      kNothingStored);
  const uint32_t steps = mach->model()->trainSteps();
  // A copy and not a view, so it keeps the old values while the model trains on.
  const auto weights = outputLayerWeights(*mach->model());
  // force_non_empty off: the empty index still gives the target buckets.
  mach->associate(pairs, 3, 4, 0, 0.01F, 2, false, 10);
  // Four samples fit in one batch of 10, so two epochs take two steps.
  EXPECT_EQ(mach->model()->trainSteps(), steps + 2);
  EXPECT_NE(outputLayerWeights(*mach->model()), weights);
}

TEST(PAXMachClassifierAssociation, SamplesAreBatchedTogether) {
  // 2 pairs: 2 x 50 balancing and 2 x 16 association samples.
  const Pairs pairs = {{"new words", "word1 filler"}, {"other words", "word2 filler"}};
  struct Case {
    uint32_t batch_size;
    uint32_t batches_per_epoch;
  };
  // 132 samples in all: a size of 132 just holds them, 131 leaves one over for a second batch, and
  // 44 divides them into three. Batched apart, the two kinds would need two steps even at 200.
  for (const auto& c : std::vector<Case>{{200, 1}, {132, 1}, {131, 2}, {44, 3}}) {
    auto mach = backend(true);
    const uint32_t steps = mach->model()->trainSteps();
    mach->associate(pairs, 2, 16, 50, 0.01F, 3, true, c.batch_size);
    EXPECT_EQ(mach->model()->trainSteps(), steps + 3 * c.batches_per_epoch) << c.batch_size;
  }
  auto mach = backend(true);
  expectError<std::invalid_argument>([&] { mach->associate(pairs, 2, 16, 50, 0.01F, 3, true, 0); },
                                     "Invalid parameter: batch_size must be greater than 0.");
  expectError<std::invalid_argument>(
      [&] {
        mach->upvote({{"a", 1}}, 2, 1, 0.01F, 1, 0);
      },
      "Invalid parameter: batch_size must be greater than 0.");
}

TEST(PAXMachClassifierAssociation, WithoutASamplerOnlyAssociateTrainRuns) {
  auto mach = backend(false);
  const auto weights = outputLayerWeights(*mach->model());
  const uint32_t steps = mach->model()->trainSteps();
  expectError<std::runtime_error>(
      [&] {
        mach->associate({{"new words", "word1 filler"}}, 3, 4, 0, 0.01F, 1, false, 10);
      },
      kNoRlhf);
  expectError<std::runtime_error>(
      [&] {
        mach->upvote({{"new words", 1}}, 4, 0, 0.01F, 1, 10);
      },
      kNoRlhf);
  // An unknown label is found before the sampler is missed.
  expectError<std::invalid_argument>(
      [&] {
        mach->upvote({{"new words", 1}, {"more", 99}}, 4, 0, 0.01F, 1, 10);
      },
      "Invalid entity in index: 99.");
  // Checked after all three refusals, so none of them may have trained, the one with a valid first
  // pair included.
  EXPECT_EQ(outputLayerWeights(*mach->model()), weights);
  EXPECT_EQ(mach->model()->trainSteps(), steps);

  auto history = mach->associateTrain(trainingData(), {{"new words", "word1 filler"}}, 3, 5, 0.01F,
                                      2, {"loss"}, quiet(), nullptr);
  EXPECT_EQ(std::get<vorn::History>(history).at("train_loss").size(), 2U);
  // The steps grow although no sampler exists, since the rows of the data source take the place of
  // balancing samples. The last check makes sure that the call did not create a sampler on the
  // way.
  EXPECT_GT(mach->model()->trainSteps(), steps);
  EXPECT_EQ(mach->machIndex()->numEntities(), 10U);
  EXPECT_FALSE(mach->rlhfSampler());
}

TEST(PAXMachClassifierAssociation, UpvotingTrainsOnEveryBucketOfTheLabel) {
  auto mach = backend(true);
  const auto hashes = mach->machIndex()->getHashes(4);
  const uint32_t steps = mach->model()->trainSteps();
  mach->upvote({{"word1 filler", 4}}, 8, 2, 0.05F, 2, 100);
  // 8 up-voting and 2 balancing samples share one batch of up to 100, so two epochs make two
  // steps.
  EXPECT_EQ(mach->model()->trainSteps(), steps + 2);
  // Up-voting changes the weights only; the label must keep the buckets it had.
  EXPECT_EQ(mach->machIndex()->getHashes(4), hashes);
}

TEST(PAXMachClassifierAssociation, ColdStartAssociationReadsTheDocumentsAsBalancingRows) {
  auto mach = backend(false);
  // There is no "text" column here, although the model was built on one: the text comes from the
  // title and body columns named in the call. The pair's source and target are plain strings and
  // need no column.
  auto documents = std::make_shared<VectorDataSource>(
      std::vector<std::string>{"title,body,id", "apple,a red fruit,1", "pear,a green fruit,2"});
  auto history = mach->associateColdStart(documents, {"title"}, {"body"}, {{"new words", "apple"}},
                                          3, 5, 0.01F, 1, {"loss"}, quiet(), nullptr);
  EXPECT_EQ(std::get<vorn::History>(history).at("train_loss").size(), 1U);
}

TEST(PAXMachClassifierAssociation, DecodedMetricsWarnOncePerName) {
  struct Case {
    std::vector<std::string> metrics;
    std::string warnings;
  };
  for (const auto& c : std::vector<Case>{{{"precision@1", "hash_precision@1", "loss"}, kSkewed},
                                         {{}, ""},
                                         {{"recall@2", "precision@1"}, kSkewed + kSkewed}}) {
    auto mach = backend(false);
    ::testing::internal::CaptureStderr();
    mach->associateTrain(trainingData(), {{"new words", "word1 filler"}}, 3, 2, 0.01F, 1, c.metrics,
                         quiet(), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warnings);
  }
}

TEST(PAXMachClassifierAssociation, EnablingTwiceKeepsTheFirstLimits) {
  auto mach = backend(false);
  expectError<std::invalid_argument>(
      [&] { mach->enableRlhf(5, 0); },
      "Invalid parameter: num_balancing_samples_per_doc must be greater than 0.");
  // The limit is checked before anything is created, so a refused call leaves the model without a
  // sampler and the next call can still enable it.
  EXPECT_FALSE(mach->rlhfSampler());
  ::testing::internal::CaptureStdout();
  mach->enableRlhf(1000, 10);
  // The second call reports that the sampler exists and returns without an error; its smaller
  // limits are dropped, as the checks below show.
  mach->enableRlhf(5, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "rlhf already enabled.\n");
  ASSERT_TRUE(mach->rlhfSampler());
  EXPECT_EQ(mach->rlhfSampler()->maxDocs(), 1000U);
  EXPECT_EQ(mach->rlhfSampler()->maxSamplesPerDoc(), 10U);
  // Engaged but empty: only samples of its own can be drawn.
  expectError<std::runtime_error>(
      [&] {
        mach->associate({{"new words", "word1 filler"}}, 3, 4, 1, 0.01F, 1, false, 10);
      },
      kNothingStored);
}

TEST(PAXMachClassifierAssociation, HashLabelsKeepTheirBucketsInOrder) {
  // A fixed seed keeps the draws the same from run to run; twenty draws give a wrong order many
  // chances to show.
  std::mt19937 generator(5);
  const std::vector<uint32_t> buckets = {12, 4, 30, 7};
  for (int draw = 0; draw < 20; draw++) {
    auto label = PAXMachClassifier::sampleHashLabel(buckets, 2, generator);
    auto ids = kestrin::testing::vectorIds(label);
    ASSERT_EQ(ids.size(), 2U);
    auto first = std::find(buckets.begin(), buckets.end(), ids[0]);
    auto second = std::find(buckets.begin(), buckets.end(), ids[1]);
    // Positions in the list are compared, not bucket numbers: 12 before 4 is right, and 7 before
    // 30 is wrong. As the second position is not the end, the first can't be either.
    EXPECT_LT(first, second);
    EXPECT_NE(second, buckets.end());
    EXPECT_EQ(kestrin::testing::vectorValues(label), (std::vector<float>{1.0F, 1.0F}));
  }
  // Asking for 9 of 4 buckets gives all four in their given order.
  EXPECT_EQ(kestrin::testing::vectorIds(PAXMachClassifier::sampleHashLabel(buckets, 9, generator)),
            buckets);
  // Comparing generators compares their whole state, so equality proves that a label of no buckets
  // draws no random number and leaves later draws unchanged.
  std::mt19937 untouched = generator;
  EXPECT_EQ(PAXMachClassifier::sampleHashLabel(buckets, 0, generator).len, 0U);
  EXPECT_EQ(generator, untouched);
}

}  // namespace
}  // namespace kestrin::automl::pax
