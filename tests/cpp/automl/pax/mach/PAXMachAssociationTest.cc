/*
 * Exercises association, up-voting and balanced cold start on a small PAXMach. Most tests build a
 * model with trained(), note its step counter, make one call and compare the counter again: the
 * growth tells how many batches the call cut, and no growth proves that a refused call trained
 * nothing. Several tests also fix the order of work inside a call, by giving two bad arguments or
 * by looking at the index and the balancing store after an error. The store exists only once
 * enableRlhf was called, and training after that fills it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "automl/pax/mach/MachBackendSteps.h"
#include "automl/pax/mach/MachFixtures.h"
#include "common/ExpectError.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;
using testing::build;
using testing::ConstructedMach;
using testing::documents;
using testing::quiet;
using testing::smallModel;
using testing::target;
using testing::textRows;

using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string kNoRlhf =
    "This model was not configured to support rlhf. Please pass {'rlhf': True} in the model "
    "options or call enable_rlhf().";
const std::string kNotText =
    "This method is only supported for models with a text input and a categorical output.";
const std::string kSkewed =
    "Warning: using precision/recall with associate_train can cause skewed results since the "
    "association samples may not have a true label.\n";

// Cycles through 0 .. distinct - 1, so ids(5000, 80) names each id 62 or 63 times and ids(10, 10)
// names each once. distinct must not be 0 unless count is.
std::vector<uint32_t> ids(uint32_t count, uint32_t distinct) {
  std::vector<uint32_t> result(count);
  for (uint32_t row = 0; row < count; row++) {
    result[row] = row % distinct;
  }
  return result;
}

// 50 buckets, 7 hashes; trained on documents 0 .. 9, which also fill the
// store (one row each) when it is engaged.
ConstructedMach trained(bool rlhf = true, uint32_t epochs = 1) {
  ArgumentMap options = smallModel();
  options.set("extreme_output_dim", uint32_t{50});
  options.set("extreme_num_hashes", uint32_t{7});
  auto mach = build(target(1000), options);
  // Must come before train, which is what puts the documents into the store; engaged later, the
  // store would start empty.
  if (rlhf) {
    mach.enableRlhf(1000, 10);
  }
  mach.train(documents(ids(10, 10)), 0.01F, epochs, {}, nullptr, {}, {}, quiet(), nullptr, {},
             nullptr);
  return mach;
}

// Grows by one for each batch trained, which makes it a count of batches. It keeps counting over
// calls, so the tests compare differences.
uint32_t steps(const PAXMach& mach) { return mach.model()->trainSteps(); }

TEST(PAXMachAssociation, AssociationRowsAndStoredRowsTrainTogether) {
  // 2 pairs x 16 association rows and 2 x 50 stored rows: 132 rows.
  struct Case {
    uint32_t batch_size;
    uint32_t n_balancing_samples;
    uint32_t steps_per_epoch;
  };
  // Batches hold rows of both kinds, and the last may be short: 132 rows at 65 make 65 + 65 + 2,
  // three steps. Cut apart, the 32 association and 100 stored rows would take four steps at 66.
  // The last two cases leave out stored rows, so 32 rows at 15 make 15 + 15 + 2.
  const std::vector<Case> cases = {{200, 50, 1}, {66, 50, 2}, {65, 50, 3}, {16, 0, 2}, {15, 0, 3}};
  for (const auto& test : cases) {
    // A fresh model for each case, so that no case trains on weights or a store that an earlier
    // one changed.
    auto mach = trained();
    const uint32_t before = steps(mach);
    mach.associate({{"new words", "word1 filler"}, {"other words", "word2 filler"}}, 3, 16,
                   test.n_balancing_samples, 0.001F, 3, true, test.batch_size);
    EXPECT_EQ(steps(mach) - before, 3 * test.steps_per_epoch) << test.batch_size;
  }
}

TEST(PAXMachAssociation, RowsCarryAChoiceOfTheTargetsPredictedBuckets) {
  auto mach = trained();
  const Pairs pairs = {{"new words", "word1 filler"}, {"other words", "word2 filler"}};
  auto predicted =
      mach.predictHashesImpl(textRows({"word1 filler", "word2 filler"}), false, true, std::nullopt);
  // The model has 7 hashes, so 2 is a true choice, 7 takes the whole prediction, and 9 is more
  // than there is and is cut to 7.
  for (uint32_t n_buckets : {2U, 7U, 9U}) {
    auto samples = mach.associationSamples(pairs, n_buckets, 16, true);
    ASSERT_EQ(samples.size(), 32U);
    for (size_t row = 0; row < samples.size(); row++) {
      // Samples come grouped by pair, 16 at a time: rows 0 .. 15 belong to the first pair and 16
      // .. 31 to the second.
      const auto& target_buckets = predicted[row / 16];
      EXPECT_EQ(samples[row].text, pairs[row / 16].first);
      ASSERT_EQ(samples[row].buckets.size(), std::min<size_t>(n_buckets, 7));
      // A subsequence of the prediction, in its order.
      auto next = target_buckets.begin();
      for (uint32_t bucket : samples[row].buckets) {
        // The search resumes just past the previous match, so a bucket that is repeated or out of
        // order runs to the end and fails the assertion.
        next = std::find(next, target_buckets.end(), bucket);
        ASSERT_NE(next, target_buckets.end());
        ++next;
      }
    }
  }
}

TEST(PAXMachAssociation, UpvotingRaisesTheLabelsScore) {
  // Settled by enough epochs, so that no momentum of the training drowns the
  // few up-voting steps.
  auto mach = trained(true, 300);
  auto score = [&] {
    // One row with one candidate, label 3, so the score is the first entry of the first row.
    // Scoring a named candidate works even when the label is not among the best ones.
    auto scored = mach.scoreBatch(textRows({"a new query"}), {{Label(uint32_t{3})}}, {});
    return std::get<ScoredIds>(scored).rows.at(0).at(0).second;
  };
  const double before = score();
  mach.upvote({{"a new query", 3}}, 16, 50, 0.01F, 10, 200);
  EXPECT_GT(score(), before);
}

TEST(PAXMachAssociation, RefusalsTrainNothing) {
  struct Case {
    bool rlhf;
    std::function<void(PAXMach&)> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {false,
       [](PAXMach& mach) {
         mach.associate({{"a", "b"}}, 3, 16, 50, 0.001F, 3, true, 200);
       },
       kNoRlhf},
      {false,
       [](PAXMach& mach) {
         mach.upvote({{"a", 1}}, 16, 50, 0.001F, 3, 200);
       },
       kNoRlhf},
      {true,
       [](PAXMach& mach) {
         // The first pair is valid; the unknown label in the second must stop the call before
         // either is trained on.
         mach.upvote({{"a", 1}, {"b", 99}}, 16, 50, 0.001F, 3, 200);
       },
       "Invalid entity in index: 99."},
      // A batch size of 0 is refused where the rows are cut into batches,
      // after the store was found.
      {false,
       [](PAXMach& mach) {
         mach.associate({{"a", "b"}}, 3, 16, 50, 0.001F, 3, true, 0);
       },
       kNoRlhf},
      {false,
       [](PAXMach& mach) {
         mach.upvote({{"a", 1}}, 16, 50, 0.001F, 3, 0);
       },
       kNoRlhf},
      {true,
       [](PAXMach& mach) {
         mach.associate({{"a", "b"}}, 3, 16, 50, 0.001F, 3, true, 0);
       },
       "Invalid parameter: batch_size must be greater than 0."},
      {true,
       [](PAXMach& mach) {
         mach.upvote({{"a", 1}}, 16, 50, 0.001F, 3, 0);
       },
       "Invalid parameter: batch_size must be greater than 0."},
  };
  for (const auto& test : cases) {
    auto mach = trained(test.rlhf);
    const uint32_t before = steps(mach);
    // Caught by hand through std::exception because the cases throw different types. ADD_FAILURE
    // records the failure without throwing, so the step count below is checked either way.
    try {
      test.call(mach);
      ADD_FAILURE() << "nothing thrown; expected: " << test.message;
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), test.message);
    }
    EXPECT_EQ(steps(mach), before) << test.message;
  }
}

TEST(PAXMachAssociation, NoPairsTrainNothing) {
  auto mach = trained();
  const uint32_t before = steps(mach);
  // Stored rows are asked for per pair, so 50 of them for no pairs is still nothing: the filled
  // store alone does not cause a step.
  mach.associate({}, 3, 16, 50, 0.001F, 3, true, 200);
  mach.upvote({}, 16, 50, 0.001F, 3, 200);
  EXPECT_EQ(steps(mach), before);
}

TEST(PAXMachAssociation, NeedsATextModel) {
  // Two text columns make the model one that association can't serve, since a pair gives a single
  // text and not a value for each column.
  auto id_type = target(100);
  ColumnDataTypes types = {{"title", kestrin::testing::textType()},
                           {"body", kestrin::testing::textType()},
                           {"id", id_type}};
  testing::ConstructedMach mach(types, {}, "id", id_type, testing::smallInput(), std::nullopt,
                                smallModel());
  // With the store engaged, the errors below come from the kind of model and not from missing
  // rlhf.
  mach.enableRlhf(10, 10);
  expectError<std::runtime_error>(
      [&] {
        mach.associate({{"a", "b"}}, 3, 16, 0, 0.001F, 3, true, 200);
      },
      kNotText);
  // Up-voting refuses labels that the index lacks, so label 1 is inserted first to let the call
  // get as far as the text check.
  mach.machIndex()->insertNewEntities({1});
  expectError<std::invalid_argument>(
      [&] {
        mach.upvote({{"a", 1}}, 16, 0, 0.001F, 3, 200);
      },
      "RLHF is only supported for text datasets.");
}

TEST(PAXMachAssociation, DecodedMetricsWarnOncePerName) {
  struct Case {
    std::vector<std::string> metrics;
    size_t warnings;
  };
  const std::vector<Case> cases = {{{"precision@1", "loss", "recall@10"}, 2},
                                   {{"hash_precision@1", "loss"}, 0},
                                   {{"loss_and_more", "hash_", "Loss"}, 1}};
  // The warning has no metric name in it, so two decoded metrics print the same text twice, while
  // loss and hash_ metrics add nothing. Comparing the whole captured text also catches extra
  // output.
  for (const auto& test : cases) {
    ::testing::internal::CaptureStderr();
    PAXMach::warnOnAssociationMetrics(test.metrics);
    std::string expected;
    for (size_t i = 0; i < test.warnings; i++) {
      expected += kSkewed;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
  }
}

TEST(PAXMachAssociation, AssociateTrainCutsBatchesOfTheOptionsSize) {
  // 290 data rows, and 10 association rows per pair.
  const Pairs one_pair = {{"new words", "word1 filler"}};
  struct Case {
    Pairs pairs;
    std::optional<size_t> batch_size;
    uint32_t steps;
  };
  // One pair gives 290 + 10 = 300 rows: one batch at the default size, three of 100, or 145 + 145
  // + 10. Without pairs 290 rows fill exactly two batches of 145, so the third step in the case
  // before comes from the association rows.
  const std::vector<Case> cases = {
      {one_pair, std::nullopt, 1}, {one_pair, 100, 3}, {one_pair, 145, 3}, {{}, 145, 2}};
  for (const auto& test : cases) {
    // Built without a store: associateTrain takes its other rows from the data source and does not
    // need one.
    auto mach = trained(false);
    TrainOptions options = quiet();
    options.batch_size = test.batch_size;
    const uint32_t before = steps(mach);
    auto history = std::get<vorn::History>(
        mach.associateTrain(documents(ids(290, 290)), test.pairs, 3, 10, 0.001F, 1,
                            {"hash_precision@1"}, options, nullptr));
    EXPECT_EQ(steps(mach) - before, test.steps);
    EXPECT_TRUE(history.contains("train_hash_precision@1"));
    // The data's new ids were given buckets first.
    EXPECT_EQ(mach.machIndex()->numEntities(), 290U);
  }
}

TEST(PAXMachAssociation, StreamingIsRefusedAfterNewIdsWereInserted) {
  TrainOptions options = quiet();
  options.max_in_memory_batches = 5;
  auto mach = trained();
  expectError<std::invalid_argument>(
      [&] {
        mach.associateColdStart(documents({40}), {"text"}, {}, {{"a", "word1 filler"}}, 3, 10,
                                0.001F, 1, {}, options, nullptr);
      },
      "Streaming is not supported for associate_train/associate_cold_start. Please pass "
      "max_in_memory_batches=None.");
  // The id is in the index although the call threw: insertion comes before the streaming check and
  // is not undone. The same holds for 41 below, which has also reached the balancing store by
  // then.
  EXPECT_TRUE(mach.machIndex()->contains(40));
  expectError<std::invalid_argument>(
      [&] {
        mach.coldStartWithBalancingSamples(documents({41}), {"text"}, {}, 0.001F, 1, {}, {},
                                           options, std::nullopt, nullptr);
      },
      "Streaming is not supported for cold_start_with_balancing_samples. Please pass "
      "max_in_memory_batches=None.");
  EXPECT_TRUE(mach.machIndex()->contains(41));
  EXPECT_TRUE(mach.balancingSamples()->docIds().contains(41));

  auto without_store = trained(false);
  expectError<std::runtime_error>(
      [&] {
        // The missing store is noticed only after the ids were inserted, so 42 stays in the index
        // as well.
        without_store.coldStartWithBalancingSamples(documents({42}), {}, {}, 0.001F, 1, {}, {},
                                                    quiet(), std::nullopt, nullptr);
      },
      kNoRlhf);
  EXPECT_TRUE(without_store.machIndex()->contains(42));
}

// The batches are cut before the metrics are built, so a bad batch size is
// reported before a bad metric name, and nothing is trained.
TEST(PAXMachAssociation, MixedRowsAreBatchedBeforeTheMetricsAreBuilt) {
  // Both the batch size and the metric name are bad; which error comes out shows which step runs
  // first.
  TrainOptions options = quiet();
  options.batch_size = 0;
  const std::vector<std::string> bad_metrics = {"hash_unknown@1"};
  const std::vector<std::function<void(PAXMach&)>> calls = {
      [&](PAXMach& mach) {
        mach.associateColdStart(documents({40}), {"text"}, {}, {{"a", "word1 filler"}}, 3, 10,
                                0.001F, 1, bad_metrics, options, nullptr);
      },
      [&](PAXMach& mach) {
        mach.coldStartWithBalancingSamples(documents({41}), {"text"}, {}, 0.001F, 1, bad_metrics,
                                           {}, options, std::nullopt, nullptr);
      }};
  for (const auto& call : calls) {
    auto mach = trained();
    const uint32_t before = steps(mach);
    expectError<std::invalid_argument>([&] { call(mach); },
                                       "Invalid parameter: batch_size must be greater than 0.");
    EXPECT_EQ(steps(mach), before);
  }
}

TEST(PAXMachAssociation, BalancingColdStartMixesAtMostAsManyStoredRowsAsDataRows) {
  TrainOptions options = quiet();
  options.batch_size = 100;
  auto run = [&](PAXMach& mach, const DataSourcePtr& data) {
    const uint32_t before = steps(mach);
    mach.coldStartWithBalancingSamples(data, {}, {}, 0.001F, 1, {"loss"}, {}, options, std::nullopt,
                                       nullptr);
    return steps(mach) - before;
  };
  auto stored = [](const PAXMach& mach) {
    size_t total = 0;
    for (const auto& [doc, samples] : mach.balancingSamples()->samples()) {
      total += samples.size();
    }
    return total;
  };

  // 80 documents of at most 10 samples: 800 stored beside 5000 data rows.
  auto few = trained(false);
  // Engaged after the training in trained(), so the store starts empty. Rows left from that
  // training would upset the exact totals in the second half, where 5000 would become 5010.
  few.enableRlhf(1000, 10);
  // Each of the 80 documents brings over 60 rows, so each fills its limit of 10. The call stores
  // its own rows before it draws: 5000 + 800 = 5800 rows make 58 batches of 100.
  EXPECT_EQ(run(few, documents(ids(5000, 80))), 58U);
  EXPECT_EQ(stored(few), 800U);

  // 5000 stored after the first call take all; 10000 after the second give
  // a draw of exactly 5000.
  auto many = trained(false);
  many.enableRlhf(1000, 10);
  // 1000 ids with 5 rows each stay below the limit of 10 after one call and reach it exactly after
  // two. The store's limit of 1000 documents is just met too, so nothing is dropped.
  auto data = documents(ids(5000, 1000));
  EXPECT_EQ(run(many, data), 100U);
  EXPECT_EQ(stored(many), 5000U);
  // The store now holds twice the data rows, yet the count stays at 100 batches: 5000 data rows
  // and 5000 drawn ones. Without the cap it would be 150.
  EXPECT_EQ(run(many, data), 100U);
  EXPECT_EQ(stored(many), 10000U);
}

}  // namespace
}  // namespace kestrin::automl::pax
