/*
 * Tests the feedback calls upvote and associate, which train a retriever further on rows made from
 * a few user texts plus balancing rows drawn from its memory. Sample and step counters show how
 * many rows each call trains on, and a reseeded global generator shows how many seeds it consumes.
 * Failure tests compare the flattened parameters before and after to prove that no update took
 * place. The bucket choice behind association labels is checked directly, and the last two tests
 * confirm that feedback moves documents up in search.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "mach/MachConfig.h"
#include "mach/MachRetriever.h"
#include "mach/MachTesting.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::mach {

namespace {

using testing::ChunkIterator;
using testing::queries;
using testing::textsWithId;

// Trained on a few rows per document, so that the memory holds samples.
MachRetrieverPtr trained(testing::GeneratedCorpus& corpus, uint32_t epochs = 5) {
  auto retriever = testing::smallConfig().build();
  retriever->train(ChunkIterator::make({corpus.queryRows(4, 4)}), 0.01F, epochs, {}, {},
                   testing::quietTraining());
  return retriever;
}

// A retriever whose index holds documents 0 .. 9 but whose memory is empty.
MachRetrieverPtr introducedOnly() {
  auto retriever = testing::smallConfig().build();
  std::vector<std::string> texts;
  std::vector<uint32_t> ids;
  for (uint32_t doc = 0; doc < 10; doc++) {
    texts.push_back("words of " + std::to_string(doc));
    ids.push_back(doc);
  }
  auto documents = textsWithId(texts, ids);
  // Introducing fills the index without training. Augmentation is off, so each document is
  // represented by its unaugmented text.
  retriever->introduce(ChunkIterator::make({documents}), {}, {"text"}, false, std::nullopt, 0, true,
                       false);
  return retriever;
}

// The position of `id` in the search results of `query`, past the end when
// absent.
size_t positionOf(MachRetriever& retriever, const std::string& query, uint32_t id) {
  auto results = retriever.search(queries({query}), 1000, false).at(0);
  auto found = std::find_if(results.begin(), results.end(),
                            [&](const auto& entry) { return entry.first == id; });
  // For a missing document this equals the number of results, so entering a list of the same
  // length gives a smaller position.
  return found - results.begin();
}

}  // namespace

// Each repeated or drawn row of 2000 words copies 16 KB of features, so 2^16
// of them are more than a gigabyte holds: each count is refused before its
// rows are made, naming it.
TEST(MachFeedbackTest, CopiesOfLongRowsPastMemoryAreRefused) {
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not hold under the sanitizers";
  }
  auto retriever = testing::smallConfig().build();
  std::vector<std::string> texts(2);
  // All words are distinct and the two texts share none, so repeats within a text cannot shorten
  // its row.
  for (uint32_t word = 0; word < 2000; word++) {
    texts[0] += "a" + std::to_string(word) + " ";
    texts[1] += "b" + std::to_string(word) + " ";
  }
  retriever->train(ChunkIterator::make({textsWithId(texts, {0, 1})}), 0.01F, 0, {}, {},
                   testing::quietTraining());
  constexpr uint32_t kMany = 1 << 16;
  struct Case {
    std::string name;
    std::function<void()> call;
  };
  // Each case passes the large count in one argument and a small one elsewhere, so the refusal can
  // only be about the argument it names.
  const std::vector<Case> cases = {
      {"n_upvote_samples", [&] { retriever->upvote({texts[0]}, {0}, kMany, 0, 0.01F, 0, 2048); }},
      {"n_balancing_samples",
       [&] { retriever->upvote({texts[0]}, {0}, 1, kMany, 0.01F, 0, 2048); }},
      {"n_association_samples",
       [&] { retriever->associate({texts[0]}, {texts[1]}, 4, kMany, 0, 0.01F, 0, false, 2048); }},
  };
  for (const auto& c : cases) {
    // The limit is 2^30 bytes, and the expected text is just the start of the message, up to where
    // the amounts follow.
    EXPECT_TRUE(testing::refusedWithinMemory(
        size_t{1} << 30,
        [&] {
          // The child has no worker threads.
          omp_set_num_threads(1);
          c.call();
        },
        "Invalid parameter: " + c.name + " asks for "))
        << c.name;
  }
}

TEST(MachFeedbackTest, UpvoteTrainsOnRepeatedRowsAndBalancingSamples) {
  testing::GeneratedCorpus corpus(20, 3);
  auto retriever = trained(corpus);
  auto samples = retriever->memory()->samples();
  auto entities = retriever->index()->numEntities();
  auto steps = retriever->model()->trainSteps();
  auto seen = retriever->model()->totalTrainingSamples();

  retriever->upvote(textsWithId({"a query", "another"}, {3, 4}), 16, 50, 0.001F, 3, 50);
  // Each of the 2 rows is repeated 16 times and brings 50 balancing samples of its own: 2 * (16 +
  // 50) = 132 rows per epoch, or 396 over 3 epochs.
  EXPECT_EQ(retriever->model()->totalTrainingSamples() - seen, 3U * 132);
  // At a batch size of 50 the 132 rows split into 50, 50 and 32, which makes 3 steps per epoch and
  // 9 in all.
  EXPECT_EQ(retriever->model()->trainSteps() - steps, 3U * 3);
  // Feedback rows are trained on but not remembered, so neither the memory nor the index grows.
  EXPECT_EQ(retriever->memory()->samples(), samples);
  EXPECT_EQ(retriever->index()->numEntities(), entities);
}

TEST(MachFeedbackTest, ZeroEpochsTrainNothingButDrawTheSeed) {
  testing::GeneratedCorpus corpus(20, 3);
  auto retriever = trained(corpus, 1);
  auto parameters = retriever->model()->getFlattenedParameters();

  set_seed(11);
  retriever->upvote(textsWithId({"a query"}, {3}), 16, 50, 0.001F, 0, 50);
  uint32_t after = global_random::nextSeed();
  // Replays the same stream, skips one seed and expects the next to equal the one seen after
  // upvote. The call therefore draws exactly one seed, even with no epochs to run.
  set_seed(11);
  global_random::nextSeed();
  EXPECT_EQ(global_random::nextSeed(), after);
  EXPECT_EQ(retriever->model()->getFlattenedParameters(), parameters);
}

TEST(MachFeedbackTest, NoBalancingSamplesNeverAskTheMemory) {
  auto retriever = introducedOnly();
  auto seen = retriever->model()->totalTrainingSamples();
  retriever->upvote(textsWithId({"a query", "another"}, {3, 4}), 2, 0, 0.001F, 1, 10);
  // Two rows repeated twice give 4 samples. The association below adds 1 pair * 3 samples, for 7
  // in total. The memory is empty, so drawing even one balancing sample would throw.
  EXPECT_EQ(retriever->model()->totalTrainingSamples() - seen, 4U);
  retriever->associate(queries({"source"}), queries({"target"}), 7, 3, 0, 0.001F, 1, true, 10);
  EXPECT_EQ(retriever->model()->totalTrainingSamples() - seen, 7U);
}

TEST(MachFeedbackTest, FailuresLeaveTheModelUnchanged) {
  auto retriever = introducedOnly();
  auto parameters = retriever->model()->getFlattenedParameters();
  const std::string empty_memory =
      "Cannot call associate before training, coldstarting, or introducing documents.";
  // Both calls ask for 50 balancing samples from a memory that holds none. The cases after them
  // ask for 0, so that this error does not hide the one they are meant to reach.
  testing::expectError<std::runtime_error>(
      [&] { retriever->upvote(textsWithId({"a"}, {3}), 16, 50, 0.001F, 3, 50); }, empty_memory);
  testing::expectError<std::runtime_error>(
      [&] { retriever->associate(queries({"s"}), queries({"t"}), 7, 16, 50, 0.001F, 3, true, 50); },
      empty_memory);
  testing::expectError<std::invalid_argument>(
      [&] { retriever->upvote(textsWithId({"a"}, {77}), 16, 0, 0.001F, 3, 50); },
      "Invalid entity in index: 77.");
  // One source faces two targets. The lengths are not compared up front; the mismatch surfaces
  // when a column is read past its last row.
  testing::expectError<std::out_of_range>(
      [&] {
        retriever->associate(queries({"s"}), queries({"t", "u"}), 7, 1, 0, 0.001F, 3, true, 50);
      },
      "ValueColumn::value");
  // Targets without rows reach the tensor conversion.
  testing::expectError<std::out_of_range>(
      [&] { retriever->associate(queries({}), queries({}), 7, 1, 0, 0.001F, 3, true, 50); },
      "Cannot convert a column map without rows to a single batch.");
  // One comparison at the end covers all the failed calls above.
  EXPECT_EQ(retriever->model()->getFlattenedParameters(), parameters);
}

TEST(MachFeedbackTest, ANonFiniteRateIsRefusedBeforeAnythingIsDrawn) {
  testing::GeneratedCorpus corpus(20, 3);
  auto retriever = trained(corpus, 1);
  auto parameters = retriever->model()->getFlattenedParameters();
  auto steps = retriever->model()->trainSteps();
  set_seed(11);
  // The message drops the sign of a NaN but keeps that of an infinity, hence "nan" beside "-inf".
  const std::pair<float, std::string> refused[] = {{-NAN, "nan"}, {-INFINITY, "-inf"}};
  for (const auto& [rate, written] : refused) {
    const std::string message =
        "Invalid parameter: learning_rate must be a finite number, found " + written + ".";
    testing::expectError<std::invalid_argument>(
        [&] { retriever->upvote(textsWithId({"a query"}, {3}), 16, 50, rate, 3, 50); }, message);
    testing::expectError<std::invalid_argument>(
        [&] { retriever->associate(queries({"s"}), queries({"t"}), 7, 16, 50, rate, 3, true, 50); },
        message);
  }
  // This must be the very first seed of stream 11. A single draw by any of the four refused calls
  // would shift it.
  uint32_t next = global_random::nextSeed();
  set_seed(11);
  EXPECT_EQ(global_random::nextSeed(), next);
  EXPECT_EQ(retriever->model()->getFlattenedParameters(), parameters);
  EXPECT_EQ(retriever->model()->trainSteps(), steps);
}

TEST(MachFeedbackTest, AssociationRowsCarryTheTargetsBestBuckets) {
  testing::GeneratedCorpus corpus(50, 5);
  auto retriever = trained(corpus);
  auto targets = queries({corpus.sampleText(1, 4), corpus.sampleText(2, 4)});
  // Four is the number of hashes per document in smallConfig. Asking for the same 4 buckets below
  // leaves nothing to sample, so each label must equal its whole pool.
  auto pools = retriever->predictBuckets(targets, false, 4, false);

  auto samples = retriever->associationSamples(queries({"one", "two"}), targets, 4, 3, false);
  auto labels = testing::arrayRows<uint32_t>(samples, "__buckets__");
  ASSERT_EQ(labels.size(), 6U);
  for (size_t row = 0; row < 6; row++) {
    // The rows of a pair stay together: with 3 samples each, rows 0 to 2 belong to the first
    // target and rows 3 to 5 to the second.
    EXPECT_EQ(labels[row], pools[row / 3]) << row;
  }
  // Association rows stand for no document, so the id is filled with 0. The column is still
  // needed, with the usual dimension, because the model takes two labels.
  EXPECT_EQ(testing::valuesOf<uint32_t>(samples, "id"), std::vector<uint32_t>(6, 0));
  EXPECT_EQ(samples.getColumn("id")->dim(), testing::kIdDim);
  EXPECT_TRUE(samples.containsColumn("__input_indices__"));

  // Fewer buckets than hashes: a subset of the best num_hashes, in order.
  auto subsets = testing::arrayRows<uint32_t>(
      retriever->associationSamples(queries({"one", "two"}), targets, 2, 20, false), "__buckets__");
  // Each pair now has 20 rows, so row 25 reads pool 1. For a pool of 9, 4, 7, 2 the label 9, 7
  // passes and 7, 9 fails. The strict comparison also rules out the same bucket twice, and with it
  // a missing first bucket.
  for (size_t row = 0; row < subsets.size(); row++) {
    const auto& pool = pools[row / 20];
    ASSERT_EQ(subsets[row].size(), 2U);
    auto first = std::find(pool.begin(), pool.end(), subsets[row][0]);
    auto second = std::find(pool.begin(), pool.end(), subsets[row][1]);
    EXPECT_TRUE(first < second && second != pool.end()) << row;
  }

  // With force_non_empty every label holds a document.
  auto forced = testing::arrayRows<uint32_t>(
      retriever->associationSamples(queries({"one"}), queries({"nothing known"}), 50, 2, true),
      "__buckets__");
  // Fifty buckets are far more than the 4 hashes, so the pool has to widen to the requested size.
  // Each row must be full and contain filled buckets only.
  for (const auto& row : forced) {
    EXPECT_EQ(row.size(), 50U);
    for (uint32_t bucket : row) {
      EXPECT_FALSE(retriever->index()->entitiesByHash(bucket).empty()) << bucket;
    }
  }
}

TEST(MachFeedbackTest, PredictedBucketsAreBestFirstWithTiesToTheLargerBucket) {
  auto retriever = testing::smallConfig().n_buckets(20).n_hashes(2).build();
  // A text without tokens scores every bucket alike.
  auto all = retriever->predictBuckets(queries({""}), false, 5, false);
  // With 20 buckets on equal scores the order is decided by the bucket number alone, from 19
  // downwards.
  EXPECT_EQ(all.at(0), (std::vector<uint32_t>{19, 18, 17, 16, 15}));

  retriever->index()->insert(1, {3, 7});
  retriever->index()->insert(2, {7, 11});
  // Only 3, 7 and 11 hold documents, so a request for 5 returns three buckets and is not padded
  // with empty ones. Reading the second row shows that this holds beyond the first query.
  auto nonempty = retriever->predictBuckets(queries({"", ""}), false, 5, true);
  EXPECT_EQ(nonempty.at(1), (std::vector<uint32_t>{11, 7, 3}));
  // Without a count the number of hashes is used, here 2, which cuts the same ranking to 11 and 7.
  auto default_k = retriever->predictBuckets(queries({""}), false, std::nullopt, true);
  EXPECT_EQ(default_k.at(0), (std::vector<uint32_t>{11, 7}));
}

TEST(MachFeedbackTest, UpvoteRaisesTheDocument) {
  testing::GeneratedCorpus corpus(100, 9);
  auto retriever = trained(corpus, 10);
  // The query is drawn from document 5 while document 42 is upvoted, so 42 is not the natural
  // answer and has room to rise.
  std::string query = corpus.sampleText(5, 4);
  size_t before = positionOf(*retriever, query, 42);
  retriever->upvote(textsWithId({query}, {42}), 16, 10, 0.01F, 3, 50);
  size_t after = positionOf(*retriever, query, 42);
  EXPECT_LT(after, before);
}

TEST(MachFeedbackTest, AssociateRaisesTheTargetsDocuments) {
  testing::GeneratedCorpus corpus(100, 9);
  auto retriever = trained(corpus, 10);
  std::string source = "completely unrelated words";
  std::string target = corpus.sampleText(17, 4);
  // Associate teaches the source the buckets predicted for the target. Document 17 can only be
  // expected to gain if the target already ranks it first, so the test stops here otherwise.
  ASSERT_EQ(positionOf(*retriever, target, 17), 0U);
  size_t before = positionOf(*retriever, source, 17);
  retriever->associate(queries({source}), queries({target}), 4, 16, 10, 0.01F, 3, true, 50);
  EXPECT_LT(positionOf(*retriever, source, 17), before);
}

}  // namespace kestrin::mach
