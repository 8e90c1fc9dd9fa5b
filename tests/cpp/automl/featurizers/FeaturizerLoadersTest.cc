/*
 * Checks which transformations a featurizer puts into its data loaders, and in what order, for
 * plain training and for cold start, with and without SPLADE. The tests take the loader's pipeline
 * apart with loaderSteps, then look at the types and settings of its steps or run single steps on
 * a one-row column map. For cold start the augmentation is the first step, and may itself be a
 * pipeline. The last tests run the cold-start transformation on its own to check how it joins text
 * and takes its seed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "automl/featurizers/Featurizer.h"
#include "automl/featurizers/FeaturizerTesting.h"
#include "common/ExpectError.h"
#include "common/SpladeFiles.h"
#include "common/TensorRows.h"
#include "common/VectorDataSource.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/cold_start/ColdStartTextAugmentation.h"
#include "data/transformations/cold_start/VariableLengthColdStart.h"
#include "data/transformations/text/SpladeAugmentation.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl {
namespace {

using testing::expectError;

std::shared_ptr<testing::VectorDataSource> source() {
  // Three rows make two batches of size 2, the second with one row. The second row carries two
  // labels, "b" and "c".
  return std::make_shared<testing::VectorDataSource>(std::vector<std::string>{
      "body,tag", "the cat sat on the mat,a", "the dog ran fast,b;c", "an ox sat,a"});
}

// The members of the pipeline a loader runs.
std::vector<data::TransformationPtr> loaderSteps(const data::Loader& loader) {
  // Works only for a loader whose transformation is a Pipeline.
  return std::dynamic_pointer_cast<data::Pipeline>(loader.transformation())->transformations();
}

std::string textOf(const data::ColumnMap& columns, const std::string& name, size_t row = 0) {
  return columns.getValueColumn<std::string>(name)->value(row);
}

const dataset::DatasetShuffleConfig kShuffle(10, 3);

TEST(FeaturizerLoadersTest, PlainLoaderRunsTheTrainingAndLabelChains) {
  auto featurizer = testing::textFeaturizer();
  auto loader = featurizer->getDataLoader(source(), 2, false, false, std::nullopt, kShuffle);
  auto steps = loaderSteps(*loader);
  ASSERT_EQ(steps.size(), 2);
  // Pointer comparison: the loader runs the featurizer's own chains, not copies of them.
  EXPECT_EQ(steps[0], featurizer->inputTransform());
  EXPECT_EQ(steps[1], featurizer->labelTransform());

  auto batches = loader->all();
  ASSERT_EQ(batches.first.size(), 2);
  EXPECT_EQ(batches.first[0][0]->batchSize(), 2);
  // Row 1 of the first batch is "b;c", hence two label ids. This relies on the rows arriving in
  // source order.
  EXPECT_EQ(testing::tensorIds(*batches.second[0][0])[1].size(), 2);
  // The loader grows the featurizer's own State.
  EXPECT_TRUE(featurizer->state()->vocabs().contains("labels"));
}

TEST(FeaturizerLoadersTest, SpladeFollowsTheTextWithItsExpansion) {
  testing::SpladeFiles files;
  const data::SpladeConfig splade = files.config(std::nullopt);
  auto featurizer = testing::textFeaturizer();
  auto loader = featurizer->getDataLoader(source(), 2, false, false, splade, kShuffle);
  auto steps = loaderSteps(*loader);
  ASSERT_EQ(steps.size(), 3);
  EXPECT_EQ(steps[1], featurizer->inputTransform());

  const data::ColumnMap row = data::ColumnMap::fromMapInput({{"body", "the cat"}});
  // The expected words come from running the augmentation alone into another column, so the test
  // does not depend on what the model files produce.
  const std::string expansion =
      textOf(data::SpladeAugmentation("body", "out", splade).applyStateless(row), "out");
  // The expansion is written back into the text column after the original text, so the unchanged
  // input chain picks it up.
  EXPECT_EQ(textOf(steps[0]->applyStateless(row), "body"), "the cat " + expansion);

  // A featurizer with temporal tracking is refused only when SPLADE is asked for; the same call
  // without it succeeds below.
  auto tracked = testing::temporalFeaturizer();
  expectError<std::runtime_error>(
      [&] { tracked->getDataLoader(source(), 2, false, false, splade, kShuffle); },
      "This method is only supported for models with a text input and a categorical output.");
  EXPECT_NO_THROW(tracked->getDataLoader(source(), 2, false, false, std::nullopt, kShuffle));
}

// The augmentation of a cold-start loader.
data::TransformationPtr augmentation(const data::LoaderPtr& loader) {
  return loaderSteps(*loader).front();
}

TEST(FeaturizerLoadersTest, ColdStartLoaderShapes) {
  testing::SpladeFiles files;
  auto featurizer = testing::textFeaturizer();
  data::VariableLengthConfig variable_length;
  // The override below uses 5, so it can be told from the default only while that is not 5.
  ASSERT_EQ(variable_length.strong_sample_num_words, 3);

  // With SPLADE the augmentation is a pipeline of three steps: join the named text, expand it,
  // then augment. The augmentation proper is therefore at index 2.
  auto overridden = std::dynamic_pointer_cast<data::Pipeline>(augmentation(
      featurizer->getColdStartDataLoader(source(), {"body"}, {}, files.config(5), variable_length,
                                         false, 2, false, false, kShuffle)));
  ASSERT_NE(overridden, nullptr);
  ASSERT_EQ(overridden->transformations().size(), 3);
  auto variable =
      std::dynamic_pointer_cast<data::VariableLengthColdStart>(overridden->transformations()[2]);
  ASSERT_NE(variable, nullptr);
  // The SPLADE configuration's 5 takes the place of the 3 in the variable-length configuration.
  EXPECT_EQ(variable->config().strong_sample_num_words, 5);

  auto fixed = std::dynamic_pointer_cast<data::Pipeline>(augmentation(
      featurizer->getColdStartDataLoader(source(), {"body"}, {}, files.config(5), std::nullopt,
                                         false, 2, false, false, kShuffle)));
  auto plain =
      std::dynamic_pointer_cast<data::ColdStartTextAugmentation>(fixed->transformations()[2]);
  ASSERT_NE(plain, nullptr);
  // The fixed-length augmentation keeps its 3 although the SPLADE configuration again says 5.
  EXPECT_EQ(plain->config().strong_sample_num_words, 3);

  // Nothing named: no SPLADE.
  EXPECT_NE(std::dynamic_pointer_cast<data::ColdStartTextAugmentation>(augmentation(
                featurizer->getColdStartDataLoader(source(), {}, {}, files.config(5), std::nullopt,
                                                   false, 2, false, false, kShuffle))),
            nullptr);
  // Without SPLADE the augmentation stands by itself, with no pipeline around it.
  EXPECT_NE(
      std::dynamic_pointer_cast<data::VariableLengthColdStart>(augmentation(
          featurizer->getColdStartDataLoader(source(), {"body"}, {}, std::nullopt, variable_length,
                                             false, 2, false, false, kShuffle))),
      nullptr);

  auto tracked = testing::temporalFeaturizer();
  // Refused with and without SPLADE, and with the cold-start message in both cases.
  for (const auto& splade : {std::optional<data::SpladeConfig>(), std::optional(files.config(5))}) {
    expectError<std::invalid_argument>(
        [&] {
          tracked->getColdStartDataLoader(source(), {"item"}, {}, splade, std::nullopt, false, 2,
                                          false, false, kShuffle);
        },
        "Cold start is not supported for this model.");
  }
}

TEST(FeaturizerLoadersTest, SpladeColdStartExpandsAllNamedText) {
  testing::SpladeFiles files;
  const data::SpladeConfig splade = files.config(std::nullopt);
  auto featurizer = testing::textFeaturizer();
  auto steps =
      std::dynamic_pointer_cast<data::Pipeline>(augmentation(featurizer->getColdStartDataLoader(
                                                    source(), {"title"}, {"desc"}, splade,
                                                    std::nullopt, true, 2, false, false, kShuffle)))
          ->transformations();
  const data::ColumnMap row =
      data::ColumnMap::fromMapInput({{"title", "the cat"}, {"desc", "sat on the mat"}});
  // The text to expand is joined strong first, title and then description, with a space between.
  // The final text below has the opposite order.
  const data::ColumnMap joined = steps[0]->applyStateless(row);
  EXPECT_EQ(textOf(joined, kSpladeTokensColumn), "the cat sat on the mat");
  const std::string expansion = textOf(
      data::SpladeAugmentation(kSpladeTokensColumn, "out", splade).applyStateless(joined), "out");
  // The expansion replaces the joined text here, unlike in the plain loader, where it is appended.
  // The original words reach the result from their own columns.
  const data::ColumnMap expanded = steps[1]->applyStateless(joined);
  EXPECT_EQ(textOf(expanded, kSpladeTokensColumn), expansion);
  // Fast approximation: weak, then strong with the expansion, run together.
  EXPECT_EQ(textOf(steps[2]->applyStateless(expanded), "body"),
            "sat on the mat" + std::string("the cat") + expansion);
}

TEST(FeaturizerLoadersTest, FastApproximationJoinsWithoutSeparator) {
  // A variable-length configuration is passed too, yet the fast approximation still gives one
  // joined row: weak "ab", then strong "cd", makes "abcd".
  auto transform = testing::textFeaturizer()->coldStartTransform({"title"}, {"desc"}, true,
                                                                 data::VariableLengthConfig());
  auto columns =
      transform->applyStateless(data::ColumnMap::fromMapInput({{"title", "cd"}, {"desc", "ab"}}));
  EXPECT_EQ(textOf(columns, "body"), "abcd");
  EXPECT_EQ(columns.numRows(), 1);
}

TEST(FeaturizerLoadersTest, EachColdStartTransformTakesAFreshSeed) {
  auto featurizer = testing::textFeaturizer();
  std::string weak;
  // Two hundred distinct words leave so many ways to sample the text that two different seeds are
  // very unlikely to give the same rows.
  for (int i = 0; i < 200; i++) {
    weak += "word" + std::to_string(i) + " ";
  }
  const MapInput document = {{"title", "a short title here"}, {"desc", weak}};
  auto texts = [&] {
    // Built anew on each call, because the test is about the seed a new transformation takes.
    auto transform = featurizer->coldStartTransform({"title"}, {"desc"}, false, std::nullopt);
    auto columns = transform->applyStateless(data::ColumnMap::fromMapInput(document));
    std::vector<std::string> rows;
    for (size_t i = 0; i < columns.numRows(); i++) {
      rows.push_back(textOf(columns, "body", i));
    }
    return rows;
  };
  EXPECT_NE(texts(), texts());
  // The seed is set before each of the two calls. Without the second reset the global generator
  // would have moved on and the texts would differ, as in the check above.
  set_seed(11);
  auto first = texts();
  set_seed(11);
  EXPECT_EQ(texts(), first);
}

}  // namespace
}  // namespace kestrin::automl
