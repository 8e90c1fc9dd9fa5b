/*
 * Checks the transformation MachRetriever builds for cold start when a Splade config is given. The
 * same steps are assembled by hand, both versions run on two small documents, and the resulting
 * texts are compared. Sampling is random, so the global seed must be set again before each version
 * is built. A last test trains on the documents through coldstart() itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/SpladeFiles.h"
#include "data/iterators/TransformedIterator.h"
#include "data/state/State.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/cold_start/VariableLengthColdStart.h"
#include "data/transformations/text/SpladeAugmentation.h"
#include "data/transformations/text/StringConcat.h"
#include "mach/MachConfig.h"
#include "mach/MachRetriever.h"
#include "mach/MachTesting.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::mach {

namespace {

using testing::SpladeFiles;

data::ColumnMap documents() {
  return data::ColumnMap(
      {{"title", testing::stringColumn({"the cat sat on the mat with a hat", "the dog ran fast"})},
       {"body", testing::stringColumn({"an ox sat on the mat all day long in the sun",
                                       "the cat ran after the dog and the ox"})},
       {"id", data::ValueColumn<uint32_t>::make({1, 2}, testing::kIdDim)}});
}

// Returns the "text" column, with one value per output row. Comparing these lists therefore also
// compares how many samples were made.
std::vector<std::string> texts(const data::TransformationPtr& transformation) {
  data::State state;
  auto output = transformation->apply(documents(), state);
  auto column = output.getValueColumn<std::string>("text");
  std::vector<std::string> values;
  for (size_t row = 0; row < column->numRows(); row++) {
    values.push_back(column->value(row));
  }
  return values;
}

// The three steps of the Splade branch, made by hand with the same seed.
data::TransformationPtr byHand(const data::SpladeConfig& splade,
                               const data::VariableLengthConfig& sampling) {
  auto concat = std::make_shared<data::StringConcat>(std::vector<std::string>{"title", "body"},
                                                     MachRetriever::kSpladeTokens, " ");
  // Reads and overwrites the same column, so the joined title and body are replaced by their
  // expansion before sampling.
  auto expand = std::make_shared<data::SpladeAugmentation>(MachRetriever::kSpladeTokens,
                                                           MachRetriever::kSpladeTokens, splade);
  // Takes its seed from the global generator when built, which is why callers set the seed just
  // before calling byHand.
  auto augment = std::make_shared<data::VariableLengthColdStart>(
      std::vector<std::string>{"title", MachRetriever::kSpladeTokens},
      std::vector<std::string>{"body"}, "text", sampling, global_random::nextSeed());
  return std::make_shared<data::Pipeline>(
      std::vector<data::TransformationPtr>{concat, expand, augment});
}

class MachColdStartSpladeTest : public ::testing::Test {
 protected:
  SpladeFiles files;
  MachRetrieverPtr retriever = testing::smallConfig().build();
};

TEST_F(MachColdStartSpladeTest, TheExpandedTextIsASecondStrongColumnWithTheOverride) {
  auto splade = files.config(6);
  data::VariableLengthConfig sampling;
  set_seed(5);
  auto actual = texts(retriever->coldStartTransformation({"title"}, {"body"}, splade, sampling));

  auto overridden = sampling;
  // The 6 given to the Splade config must replace this field, although the caller's sampling
  // config was passed without it.
  overridden.strong_sample_num_words = 6;
  set_seed(5);
  EXPECT_EQ(actual, texts(byHand(splade, overridden)));
  set_seed(5);
  // Shows that the override matters for these documents and this seed. Without a difference here,
  // the equality above would prove little.
  EXPECT_NE(actual, texts(byHand(splade, sampling)));
}

TEST_F(MachColdStartSpladeTest, WithoutOverrideTheSamplingStaysAsGiven) {
  auto splade = files.config(std::nullopt);
  data::VariableLengthConfig sampling;
  set_seed(9);
  auto actual = texts(retriever->coldStartTransformation({"title"}, {"body"}, splade, sampling));
  set_seed(9);
  EXPECT_EQ(actual, texts(byHand(splade, sampling)));
}

TEST_F(MachColdStartSpladeTest, NoColumnsUseThePlainAugmentation) {
  // With no strong or weak columns there is nothing to expand, so the result is the augmentation
  // itself and not a pipeline, even though a Splade config is given.
  auto with_splade =
      retriever->coldStartTransformation({}, {}, files.config(6), data::VariableLengthConfig());
  EXPECT_NE(dynamic_cast<const data::VariableLengthColdStart*>(with_splade.get()), nullptr);
}

TEST_F(MachColdStartSpladeTest, ColdStartTrainsOnTheExpandedDocuments) {
  ColdStartOptions options;
  options.train_options = testing::quietTraining();
  options.splade_config = files.config(6);
  auto data = std::make_shared<testing::ChunkIterator>(std::vector{documents()});
  retriever->coldstart(data, {"title"}, {"body"}, 0.01F, 1, {}, {}, options);
  // Ids 1 and 2 come from the "id" column of documents(), so both rows must have reached the
  // index.
  EXPECT_TRUE(retriever->index()->contains(1));
  EXPECT_TRUE(retriever->index()->contains(2));
}

}  // namespace

}  // namespace kestrin::mach
