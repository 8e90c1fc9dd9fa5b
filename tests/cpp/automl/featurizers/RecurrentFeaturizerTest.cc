/*
 * Checks a featurizer for sequence targets, which unrolls a target into one training sample per
 * step and keeps a vocabulary of the target tokens. Training through the data loader runs the
 * augmenting pipeline, which fills the vocabulary; prediction uses the plain pipeline and gives
 * one row per input. The vocabulary therefore exists only after some training data has been
 * loaded, and the tests load data before they read it. Saved copies must carry the vocabulary
 * along and then grow it on their own.
 */
#include "automl/featurizers/RecurrentFeaturizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/Serialization.h"
#include "automl/featurizers/ChainSteps.h"
#include "automl/featurizers/ColumnNames.h"
#include "automl/featurizers/FeaturizerTesting.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/TensorRows.h"
#include "common/VectorDataSource.h"

namespace kestrin::automl {
namespace {

using testing::expectError;

// Target tokens are split at spaces. Leaving out either limit lets a test build an incomplete
// target.
std::shared_ptr<SequenceDataType> sequence(std::optional<size_t> n_classes,
                                           std::optional<uint32_t> max_length) {
  return std::make_shared<SequenceDataType>(n_classes, ' ', max_length);
}

// Adds the target under "letters" to whatever columns are passed, because the constructor looks
// the target up in data_types as well as taking its type.
RecurrentFeaturizer recurrentFeaturizer(ColumnDataTypes data_types = {
                                            {"body", testing::textType()}}) {
  auto target = sequence(26, 30);
  data_types["letters"] = target;
  return RecurrentFeaturizer(data_types, "letters", target, TabularOptions{});
}

// Fixes the order of the checks: a target that lacks both limits is told about max_length first,
// and n_classes is reported only once max_length is there.
TEST(RecurrentFeaturizerTest, TargetNeedsMaxLengthThenClasses) {
  const ColumnDataTypes data_types = {{"letters", sequence(std::nullopt, std::nullopt)}};
  const std::string max_length = "Paramter max_length must be specified for target sequence.";
  const std::string n_classes =
      "For classification tasks the target categorical type must have the n_classes attribute "
      "specified. For example 'target': vorn.types.categorical(n_classes=10).";
  const std::vector<std::pair<std::shared_ptr<SequenceDataType>, std::string>> cases = {
      {sequence(std::nullopt, std::nullopt), max_length},
      {sequence(26, std::nullopt), max_length},
      {sequence(std::nullopt, 30), n_classes},
  };
  for (const auto& [type, message] : cases) {
    expectError<std::invalid_argument>(
        [&] { RecurrentFeaturizer(data_types, "letters", type, TabularOptions{}); }, message);
  }
  // The target type is complete here, so the failure can come only from the column missing in
  // data_types.
  expectError<std::invalid_argument>(
      [&] { RecurrentFeaturizer({}, "letters", sequence(26, 30), TabularOptions{}); },
      "Target column was not specified in data_types.");
}

// The recurrence sits between position encoding and hashing, so the unrolled columns are what gets
// hashed.
TEST(RecurrentFeaturizerTest, PipelinesDifferOnlyInTheRecurrence) {
  RecurrentFeaturizer featurizer = recurrentFeaturizer();
  EXPECT_EQ(testing::stepTypes(featurizer.augmentingTransform()),
            (std::vector<std::string>{"text_tokenizer", "string_id_lookup", "encode_position",
                                      "recurrence", "feature_hash"}));
  EXPECT_EQ(testing::stepTypes(featurizer.nonAugmentingTransform()),
            (std::vector<std::string>{"text_tokenizer", "string_id_lookup", "encode_position",
                                      "feature_hash"}));
  auto augmenting = testing::chainSteps(featurizer.augmentingTransform());
  auto plain = testing::chainSteps(featurizer.nonAugmentingTransform());
  // Compares pointers, not contents: the step inside the pipeline has to be the same object that
  // the accessor returns.
  EXPECT_EQ(augmenting[3], featurizer.recurrenceAugmentation());
  // The other steps are built separately for each pipeline, even where their types match.
  EXPECT_NE(augmenting[0], plain[0]);
  EXPECT_EQ(featurizer.recurrenceAugmentation()->targetVocabSize(), 26);
  EXPECT_EQ(featurizer.recurrenceAugmentation()->maxSeqLen(), 30);

  // With no input columns besides the target, the final hash has to work on the target's own
  // column alone.
  RecurrentFeaturizer only_target = recurrentFeaturizer({});
  EXPECT_EQ(testing::chainSteps(only_target.nonAugmentingTransform())
                .back()
                ->toArchive()
                ->getAs<std::vector<std::string>>("input_columns"),
            std::vector<std::string>{kSequentialTargetColumn});
}

// Makes a new source on each call, so one test can't leave it half read for another.
std::shared_ptr<testing::VectorDataSource> sequences() {
  return std::make_shared<testing::VectorDataSource>(
      std::vector<std::string>{"body,letters", "hello there,a b", "good bye,c"});
}

// Follows a featurizer from its untrained state, where asking for the vocabulary throws, through
// training to prediction.
TEST(RecurrentFeaturizerTest, TrainingUnrollsEveryStep) {
  RecurrentFeaturizer featurizer = recurrentFeaturizer();
  expectError<std::invalid_argument>([&] { featurizer.vocabulary(); },
                                     "Cannot find vocab for key '__recurrent_vocab__'.");
  auto source = sequences();
  // The loader starts from the first line wherever the source stands.
  while (source->nextLine()) {
  }
  auto batches =
      featurizer.getDataLoader(source, 100, false, false, dataset::DatasetShuffleConfig(10, 1))
          ->all();
  // "a b" gives three steps (a, b, the end), "c" two.
  EXPECT_EQ(batches.first[0][0]->batchSize(), 5);
  auto vocabulary = featurizer.vocabulary();
  for (const std::string token : {"a", "b", "c"}) {
    // Three distinct tokens take the uids 0 to 2. Which token gets which uid is left open, since
    // the test does not rely on the order.
    EXPECT_LT(vocabulary->getUid(token), 3) << token;
  }
  // Prediction does not unroll: two inputs give two rows, and an empty target so far is valid. The
  // two-token target "a b" below likewise gives one row and not three.
  auto tensors = featurizer.featurizeInputBatch(
      {{{"body", "hello"}, {"letters", "a"}}, {{"body", "bye"}, {"letters", ""}}});
  ASSERT_EQ(tensors.size(), 1);
  EXPECT_EQ(tensors[0]->batchSize(), 2);
  EXPECT_EQ(featurizer.featurizeInput({{"body", "hello"}, {"letters", "a b"}})[0]->batchSize(), 1);
}

// Trains first, so there is a vocabulary to save, then runs the same checks on a copy from the
// archive tree and one from the binary bytes.
TEST(RecurrentFeaturizerTest, BothFormsKeepTheRecurrenceAndVocabulary) {
  auto featurizer = std::make_shared<RecurrentFeaturizer>(recurrentFeaturizer());
  featurizer->getDataLoader(sequences(), 100, false, false, dataset::DatasetShuffleConfig(10, 1))
      ->all();
  std::stringstream tree;
  ar::serialize(featurizer->toArchive(), tree);
  const MapInput row = {{"body", "hello"}, {"letters", "b a"}};
  for (const auto& loaded :
       {RecurrentFeaturizer::fromArchive(*ar::deserialize(tree)),
        testing::pointerFromBinaryBytes<RecurrentFeaturizer>(testing::binaryBytes(featurizer))}) {
    EXPECT_EQ(loaded->recurrenceAugmentation()->targetVocabSize(), 26);
    EXPECT_EQ(loaded->recurrenceAugmentation()->maxSeqLen(), 30);
    for (const std::string token : {"a", "b", "c"}) {
      // Uids must match token by token, since a copy with the same tokens in another order would
      // decode predictions wrongly.
      EXPECT_EQ(loaded->vocabulary()->getUid(token), featurizer->vocabulary()->getUid(token));
    }
    EXPECT_EQ(testing::tensorIds(*loaded->featurizeInput(row)[0]),
              testing::tensorIds(*featurizer->featurizeInput(row)[0]));
    EXPECT_EQ(loaded->delimiter(), ',');
    // Its pipelines grow the very vocabulary its predictions decode by, and
    // not the one it was saved from.
    loaded
        ->getDataLoader(std::make_shared<testing::VectorDataSource>(
                            std::vector<std::string>{"body,letters", "hi,d a"}),
                        100, false, false, dataset::DatasetShuffleConfig(10, 1))
        ->all();
    // The tokens a, b and c already hold 0 to 2, so the new token d gets 3, while a is found again
    // and takes no new uid.
    EXPECT_EQ(loaded->vocabulary()->findUid("d"), 3U);
    // The saved featurizer must not know d, which shows that the copy does not share its
    // vocabulary.
    EXPECT_FALSE(featurizer->vocabulary()->findUid("d"));
  }
}

}  // namespace
}  // namespace kestrin::automl
