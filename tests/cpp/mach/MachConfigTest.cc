/*
 * Pins down how a MachConfig becomes a retriever. The tests set fields through chained setters,
 * call build(), and read the outcome back from the retriever's index, model, label columns and
 * sampling settings. Others show that a setter changes its own config and hands back a copy, that
 * retrievers built from one config hold separate state, and that build() can be repeated. The last
 * test walks a table of bad configurations, whose messages also fix the order in which some of the
 * checks run.
 */
#include "mach/MachConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "mach/MachRetriever.h"
#include "mach/MachTesting.h"

namespace kestrin::mach {

namespace {

// The default configuration with both columns set, on a narrow input so
// that the 50000-bucket output stays small.
MachConfig defaultsWithColumns() {
  return MachConfig().text_col("text").id_col("id").text_feature_dim(1000).emb_dim(8);
}

}  // namespace

TEST(MachConfigTest, BuildsTheDefaultRetriever) {
  auto retriever = defaultsWithColumns().build();
  EXPECT_EQ(retriever->index()->numBuckets(), 50000U);
  EXPECT_EQ(retriever->index()->numHashes(), 7U);
  EXPECT_EQ(retriever->index()->numEntities(), 0U);
  auto output = testing::outputOp(*retriever);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->dim(), 50000U);
  // A sparsity of 0.005 over 50000 outputs is 250 neurons. The comparison is exact because both
  // sides come from the same float constant, with no arithmetic in between.
  EXPECT_EQ(output->sparsity(), 0.005F);
  // The cast yields null for another loss type, so this tests the type of the loss and not just
  // its presence.
  EXPECT_TRUE(
      std::dynamic_pointer_cast<vorn::CategoricalCrossEntropy>(retriever->model()->losses().at(0)));
  // The order of the label columns matters: buckets first, ids second, matching labels()[0] and
  // labels()[1] of the model below. SumToOne spreads a total weight of 1 over the row's buckets,
  // as a softmax output needs.
  EXPECT_EQ(retriever->labelColumns().at(0),
            data::OutputColumns("__buckets__", data::ValueFillType::SumToOne));
  EXPECT_EQ(retriever->labelColumns().at(1), data::OutputColumns("id", data::ValueFillType::Ones));
  EXPECT_EQ(retriever->inputColumns(), std::vector<data::OutputColumns>{data::OutputColumns(
                                           "__input_indices__", "__input_values__")});
  EXPECT_EQ(retriever->model()->inputs().size(), 1U);
  ASSERT_EQ(retriever->model()->labels().size(), 2U);
  EXPECT_EQ(retriever->model()->labels()[0]->dim(), 50000U);
  // 4294967295 is 2^32 - 1, the largest uint32_t, so the id label has room for every smaller
  // 32-bit id.
  EXPECT_EQ(retriever->model()->labels()[1]->dim(), 4294967295U);
  EXPECT_EQ(retriever->nBucketsToEval(), 25U);
  EXPECT_EQ(retriever->machSamplingThreshold(), 0.01F);
  EXPECT_EQ(retriever->freezeHashTablesEpoch(), 1U);
}

TEST(MachConfigTest, OutputActivationChoosesLossAndLabelFill) {
  // The odd capitals here and in "SOFTMAX" show that the name is matched without regard to case.
  // Sigmoid scores each bucket on its own, so its labels are plain ones; softmax scores form a
  // distribution, so its labels sum to one.
  auto sigmoid = defaultsWithColumns().output_activation("Sigmoid").build();
  EXPECT_TRUE(
      std::dynamic_pointer_cast<vorn::BinaryCrossEntropy>(sigmoid->model()->losses().at(0)));
  EXPECT_EQ(sigmoid->labelColumns().at(0).valueFillType(), data::ValueFillType::Ones);

  auto softmax = defaultsWithColumns().output_activation("SOFTMAX").build();
  EXPECT_TRUE(
      std::dynamic_pointer_cast<vorn::CategoricalCrossEntropy>(softmax->model()->losses().at(0)));
  EXPECT_EQ(softmax->labelColumns().at(0).valueFillType(), data::ValueFillType::SumToOne);
}

TEST(MachConfigTest, RetrieversOfOneConfigShareNothing) {
  auto config = testing::smallConfig();
  auto first = config.build();
  auto second = config.build();
  EXPECT_NE(first->state(), second->state());
  EXPECT_NE(first->index(), second->index());
  EXPECT_NE(first->memory(), second->memory());
  EXPECT_NE(first->model(), second->model());
  // Distinct pointers alone would not rule out shared storage underneath, so a document is put
  // into one index and the other must stay empty.
  first->index()->insert(1, {0, 1, 2, 3});
  EXPECT_EQ(second->index()->numEntities(), 0U);
}

TEST(MachConfigTest, SettersReturnIndependentCopies) {
  MachConfig config;
  // The setter writes to config and then returns a copy of it, so both read 64. Setting the copy
  // to 32 afterwards leaves config at 64.
  MachConfig copy = config.emb_dim(64);
  EXPECT_EQ(config.emb_dim(), 64U);
  EXPECT_EQ(copy.emb_dim(), 64U);
  copy.emb_dim(32);
  EXPECT_EQ(config.emb_dim(), 64U);

  // A chain continues on the copies.
  config.mach_memory_params(5, 6).freeze_hash_tables_epoch(3);
  // Only the first setter of the chain ran on config itself, so 5 and 6 are kept. The epoch of 3
  // went to the temporary copy, and config still has its default of 1 until the separate call
  // below.
  EXPECT_EQ(config.freeze_hash_tables_epoch(), 1U);
  config.freeze_hash_tables_epoch(3);
  config.index_seed(9);
  EXPECT_EQ(config.max_memory_ids(), 5U);
  EXPECT_EQ(config.max_memory_samples_per_id(), 6U);
  EXPECT_EQ(config.freeze_hash_tables_epoch(), 3U);
  EXPECT_EQ(config.index_seed(), 9U);
}

TEST(MachConfigTest, BuildLeavesTheConfigUnchanged) {
  auto config = testing::smallConfig();
  // The built retriever is dropped; what counts is that the fields read the same afterwards and
  // that a second build() still succeeds.
  config.build();
  EXPECT_EQ(config.text_col(), "text");
  EXPECT_EQ(config.n_buckets(), 1000U);
  EXPECT_EQ(config.tokenizer(), "words");
  config.build();
}

// Equality is the boundary of the hash rule: 8 hashes over 8 buckets build, while 9 over 8 are
// refused in the next test.
TEST(MachConfigTest, ExactlyAsManyHashesAsBucketsBuilds) {
  auto retriever = testing::smallConfig().n_buckets(8).n_hashes(8).build();
  EXPECT_EQ(retriever->index()->numHashes(), 8U);
}

TEST(MachConfigTest, BuildFailuresComeInOrder) {
  struct Case {
    // Held as a function so that the configuration is made only inside the expectError call below.
    std::function<MachConfig()> config;
    std::string message;
  };
  const std::string relu =
      "Invalid output_act_func \"relu\". Choose one of \"softmax\" or \"sigmoid\".";
  const std::string tokenizer_tail =
      "', please choose one of 'words', 'words-punct', or 'char-k' (k is a number, e.g. "
      "'char-5').";
  // Several rows break two rules at once to show which one is reported. Nine hashes over 8 buckets
  // win over the missing columns, and an empty config reports the id column, not the text column.
  // A count of 2^32 hashes also exceeds the 1000 buckets of smallConfig, yet the range message is
  // the one given. 2^32 itself is the smallest value that no longer fits a uint32_t.
  const std::vector<Case> cases = {
      {[] { return testing::smallConfig().n_hashes(0); }, "Cannot have num_hashes=0."},
      // Before the missing columns.
      {[] { return MachConfig().n_buckets(8).n_hashes(9); }, "Can't have more hashes than buckets"},
      {[] { return MachConfig(); },
       "Must set the id column of the MachConfig before calling build. This can be done by "
       "calling the `id_col('column name')` method on the MachConfig."},
      {[] { return MachConfig().text_col("text").n_buckets(100); },
       "Must set the id column of the MachConfig before calling build. This can be done by "
       "calling the `id_col('column name')` method on the MachConfig."},
      {[] { return testing::smallConfig().output_activation("relu"); }, relu},
      {[] { return testing::smallConfig().output_activation("Linear"); },
       "Invalid output_act_func \"Linear\". Choose one of \"softmax\" or \"sigmoid\"."},
      {[] { return testing::smallConfig().emb_activation("gelu"); },
       "'gelu' is not a valid activation function. Supported activation functions: 'relu', "
       "'softmax', 'sigmoid', 'linear', and 'tanh'."},
      {[] { return MachConfig().id_col("id").n_buckets(100); },
       "Must set the text column of the MachConfig before calling build. This can be done by "
       "calling the `text_col('column name')` method on the MachConfig."},
      {[] { return testing::smallConfig().tokenizer("char-0"); },
       "Created text column with invalid tokenizer 'char-0" + tokenizer_tail},
      {[] { return testing::smallConfig().tokenizer("char-4294967296"); },
       "Created text column with invalid tokenizer 'char-4294967296" + tokenizer_tail},
      {[] { return testing::smallConfig().contextual_encoding("ngram-0"); },
       "Specified 'ngram-N' option with N = 0. Please use N > 0."},
      {[] { return testing::smallConfig().n_buckets(uint64_t(1) << 32); },
       "Invalid parameter: n_buckets must be less than 2^32."},
      {[] { return testing::smallConfig().n_hashes(uint64_t(1) << 32); },
       "Invalid parameter: n_hashes must be less than 2^32."},
      {[] { return testing::smallConfig().text_feature_dim(uint64_t(1) << 32); },
       "Invalid parameter: text_feature_dim must be less than 2^32."},
      {[] { return testing::smallConfig().num_buckets_to_eval(uint64_t(1) << 32); },
       "Invalid parameter: num_buckets_to_eval must be less than 2^32."},
  };
  for (const auto& test : cases) {
    // Both the setters and build() run inside the lambda, so a throw from either one satisfies the
    // case.
    testing::expectError<std::invalid_argument>([&] { test.config().build(); }, test.message);
  }
}

}  // namespace kestrin::mach
