/*
 * Tests introduce, which gives new documents their buckets from the model's predictions without
 * training on them. The tests cover how buckets are picked by frequency, score, load and chance,
 * and what remains in the index when a chunk fails. The last ones follow updateSamplingStrategy,
 * which chooses from the share of filled buckets whether the output layer samples through the Mach
 * index. Helpers build numbered documents and wrap the long argument list, so that a test names
 * only the options it varies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/sampling/MachNeuronIndex.h"
#include "mach/MachConfig.h"
#include "mach/MachRetriever.h"
#include "mach/MachTesting.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::mach {

namespace {

using testing::ChunkIterator;
using testing::kIdDim;
using testing::stringColumn;

// The default index (50000 buckets, 7 hashes) under a small model.
MachConfig introduceConfig() {
  return MachConfig()
      .text_col("text")
      .id_col("id")
      .tokenizer("words")
      .contextual_encoding("none")
      .text_feature_dim(2000)
      .emb_dim(16);
}

// Documents first .. first + count - 1 with "title" and "body" columns.
data::ColumnMap documents(uint32_t first, uint32_t count) {
  std::vector<uint32_t> ids;
  std::vector<std::string> titles, bodies;
  for (uint32_t doc = first; doc < first + count; doc++) {
    ids.push_back(doc);
    titles.push_back("title" + std::to_string(doc));
    // The bodies differ only in the number, so the documents tend to ask for similar buckets; the
    // title adds one word of their own.
    bodies.push_back("body words of document " + std::to_string(doc) + " with more words");
  }
  return data::ColumnMap({{"id", data::ValueColumn<uint32_t>::make(std::move(ids), kIdDim)},
                          {"title", stringColumn(std::move(titles))},
                          {"body", stringColumn(std::move(bodies))}});
}

// The arguments of introduce after the column lists.
struct IntroduceOptions {
  bool text_augmentation = true;
  // Left empty, introduce falls back to its own choice of how many buckets to sample from.
  std::optional<uint32_t> n_buckets_to_sample;
  uint32_t n_random_hashes = 0;
  bool load_balancing = true;
  bool sort_random_hashes = false;
};

void introduce(MachRetriever& retriever, std::vector<data::ColumnMap> chunks,
               const IntroduceOptions& options = {}) {
  retriever.introduce(ChunkIterator::make(std::move(chunks)), {"title"}, {"body"},
                      options.text_augmentation, options.n_buckets_to_sample,
                      options.n_random_hashes, options.load_balancing, options.sort_random_hashes);
}

std::set<uint32_t> asSet(const std::vector<uint32_t>& values) {
  // Removes order and repeats, for comparing which buckets were chosen and not how they are
  // listed.
  return {values.begin(), values.end()};
}

bool usesMachSampling(const MachRetriever& retriever) {
  // The cast gives null when the layer has no neuron index or one of another type, so both read as
  // false.
  return static_cast<bool>(std::dynamic_pointer_cast<vorn::MachNeuronIndex>(
      testing::outputOp(retriever)->kernel()->neuronIndex()));
}

}  // namespace

TEST(MachIntroduceTest, TheFirstDocumentGetsItsBestBuckets) {
  auto retriever = introduceConfig().build();
  // Without augmentation a document's text is its weak then its strong text.
  auto best = retriever->predictBuckets(testing::queries({"body words of document 0 with more "
                                                          "wordstitle0"}),
                                        false, 7, false);
  // The index is empty when document 0 is placed, so load balancing has no used bucket to steer it
  // away from. The prediction is taken beforehand, while the retriever is still in the same state.
  introduce(*retriever, {documents(0, 10)}, {false, std::nullopt, 0, true, false});
  EXPECT_EQ(asSet(retriever->index()->getHashes(0)), asSet(best.at(0)));
}

TEST(MachIntroduceTest, LaterDocumentsAvoidBucketsAlreadyUsed) {
  auto retriever = introduceConfig().build();
  introduce(*retriever, {documents(0, 10)});
  std::set<uint32_t> all;
  for (uint32_t doc = 0; doc < 10; doc++) {
    auto buckets = retriever->index()->getHashes(doc);
    all.insert(buckets.begin(), buckets.end());
  }
  // Ten documents with 7 buckets each make 70 only if no bucket is shared; one overlap would give
  // 69.
  EXPECT_EQ(all.size(), 70U);
}

TEST(MachIntroduceTest, RandomBucketsMayRepeatChosenOnes) {
  // Two buckets of two hashes: when both are random, each document gets one
  // bucket twice half of the time, and the index holds it there twice.
  const std::vector<IntroduceOptions> cases = {{true, std::nullopt, 2, false, false},
                                               {true, std::nullopt, 2, true, false}};
  for (const auto& options : cases) {
    // Of the four equally likely pairs 00, 01, 10 and 11, two repeat a bucket. The chance that
    // none of 20 documents does is about one in a million, and the fixed seed makes the outcome
    // repeatable.
    set_seed(3);
    auto retriever = introduceConfig().n_buckets(2).n_hashes(2).build();
    // Two random hashes out of two leave no place for predicted buckets, with load balancing off
    // and on.
    introduce(*retriever, {documents(0, 20)}, options);
    ASSERT_EQ(retriever->index()->numEntities(), 20U);
    size_t repeated = 0;
    for (uint32_t doc = 0; doc < 20; doc++) {
      auto buckets = retriever->index()->getHashes(doc);
      ASSERT_EQ(buckets.size(), 2U);
      if (buckets[0] == buckets[1]) {
        repeated++;
        // The bucket's list holds the document once per hash, so a repeated bucket lists it twice.
        EXPECT_EQ(std::ranges::count(retriever->index()->entitiesByHash(buckets[0]), doc), 2);
      }
    }
    EXPECT_GT(repeated, 0U) << options.load_balancing;
  }
}

TEST(MachIntroduceTest, SamplesTheMostFrequentBucketsThenTheLightOnes) {
  auto retriever = testing::smallConfig().n_buckets(20).n_hashes(3).build();
  using Rows = std::vector<MachRetriever::RowBuckets>;
  // Bucket 5 occurs in every row, 7 and 9 in two, 1 once with a high score.
  const Rows rows = {{{0.1F, 5}, {0.5F, 7}, {0.2F, 9}},
                     {{0.1F, 5}, {0.4F, 7}, {0.9F, 1}},
                     {{0.1F, 5}, {0.3F, 9}, {0.2F, 2}}};
  // Frequency comes before score: 5 occurs three times and leads despite its low 0.1, while 1
  // occurs once and is left out despite its 0.9. Buckets 7 and 9 tie on two rows, and 7 goes first
  // with the higher scores.
  EXPECT_EQ(retriever->sampleBuckets(rows, 3, 1, 0, false, false),
            (std::vector<uint32_t>{5, 7, 9}));

  // With load balancing, a bucket at the expected load goes behind the
  // light ones.
  retriever->index()->insert(100, {5, 11, 12});
  // Three entries over 20 buckets average 0.15, so one document already makes bucket 5 heavy. The
  // limit of 6 lets in all five candidates. After 7 and 9, with two rows each, 1 beats 2 for the
  // last place by 0.9 to 0.2.
  auto balanced = retriever->sampleBuckets(rows, 6, 1, 0, true, false);
  EXPECT_EQ(balanced, (std::vector<uint32_t>{7, 9, 1}));
  // Without, the lightest come first, by score among equals.
  EXPECT_EQ(retriever->sampleBuckets(rows, 6, 1, 0, false, false),
            (std::vector<uint32_t>{7, 9, 1}));
}

TEST(MachIntroduceTest, FailuresInsertNothingOfTheColumnMap) {
  struct Case {
    IntroduceOptions options;
    std::vector<data::ColumnMap> chunks;
    std::string message;
  };
  // Id 20 appears twice within one chunk. Its first row and the unrelated 21 are valid on their
  // own but must not be inserted either.
  auto repeated = data::ColumnMap({{"id", data::ValueColumn<uint32_t>::make({20, 21, 20}, kIdDim)},
                                   {"title", stringColumn({"a", "b", "c"})},
                                   {"body", stringColumn({"a", "b", "c"})}});
  // The first case repeats id 3 from the 5 documents already present. The other limits are each
  // missed by one or two: 5 buckets for 7 hashes, 2001 out of 2000, and 8 random hashes out of 7.
  const std::vector<Case> cases = {
      {{}, {documents(10, 2), documents(3, 2)}, "Found duplicate ID 3"},
      {{}, {documents(10, 2), repeated}, "Found duplicate ID 20"},
      {{true, 5, 0, false, false},
       {documents(10, 2), documents(20, 2)},
       "Sampling from fewer buckets than n_hashes is not supported. If you'd like to introduce "
       "using fewer hashes, please reset the number of hashes for the index."},
      {{true, 2001, 0, false, false},
       {documents(10, 2), documents(20, 2)},
       "Cannot sample more buckets than there are in the index."},
      {{true, std::nullopt, 8, true, false},
       {documents(10, 2), documents(20, 2)},
       "n_random_hashes cannot be greater than num hashes."},
  };
  for (const auto& test : cases) {
    auto retriever = introduceConfig().n_buckets(2000).build();
    introduce(*retriever, {documents(0, 5)});
    // The first chunk of each case is valid only where the message is about
    // duplicates; the others fail on their first chunk.
    bool first_chunk_fails = test.message.rfind("Found duplicate ID", 0) != 0;
    testing::expectError<std::invalid_argument>(
        [&] { introduce(*retriever, test.chunks, test.options); }, test.message);
    // Chunks are inserted one by one: 5 documents remain if the first chunk fails, and 5 + 2 = 7
    // if it went in before the second one failed.
    EXPECT_EQ(retriever->index()->numEntities(), first_chunk_fails ? 5U : 7U) << test.message;
    EXPECT_TRUE(retriever->index()->contains(0));
  }
}

TEST(MachIntroduceTest, NBucketsToSampleIsIgnoredWithLoadBalancing) {
  auto retriever = introduceConfig().build();
  // The same 5 buckets for 7 hashes are refused in the test above, where load balancing is off.
  introduce(*retriever, {documents(0, 3)}, {true, 5, 0, true, false});
  EXPECT_EQ(retriever->index()->numEntities(), 3U);
}

TEST(MachIntroduceTest, AnEmptyIteratorChangesNothing) {
  auto retriever = introduceConfig().build();
  auto sparsity = testing::outputOp(*retriever)->sparsity();
  introduce(*retriever, {});
  EXPECT_EQ(retriever->index()->numEntities(), 0U);
  // With nothing inserted the filled share is 0, and a layer set to that sparsity would have no
  // neurons to sample. The old sparsity and index type must therefore stay.
  EXPECT_EQ(testing::outputOp(*retriever)->sparsity(), sparsity);
  EXPECT_FALSE(usesMachSampling(*retriever));
}

TEST(MachIntroduceTest, AColumnMapWithoutRowsFailsInTheTensorConversion) {
  // With augmentation its seed is drawn first; the documents of earlier maps
  // stay.
  for (bool text_augmentation : {true, false}) {
    auto retriever = introduceConfig().build();
    set_seed(5);
    // Notes the first two seeds of stream 5 and then rewinds it. The seed that follows introduce
    // tells how many it drew: the second after one draw, the first after none.
    const uint32_t first = global_random::nextSeed();
    const uint32_t second = global_random::nextSeed();
    set_seed(5);
    testing::expectError<std::out_of_range>(
        [&] {
          // This iterator yields one map that has its columns but no rows, unlike the iterator
          // without maps in the test above.
          introduce(*retriever, {documents(0, 0)},
                    {text_augmentation, std::nullopt, 0, true, false});
        },
        "Cannot convert a column map without rows to a single batch.");
    EXPECT_EQ(global_random::nextSeed(), text_augmentation ? second : first);
    EXPECT_EQ(retriever->index()->numEntities(), 0U);
  }
}

TEST(MachIntroduceTest, SamplesFromTheIndexWhileFewBucketsAreFilled) {
  auto retriever = introduceConfig().n_hashes(4).build();
  // Entity e takes buckets 4e to 4e + 3, so no two entities overlap and n of them fill exactly 4n
  // buckets.
  auto insert = [&](uint32_t first, uint32_t count) {
    for (uint32_t entity = first; entity < first + count; entity++) {
      retriever->index()->insert(entity,
                                 {4 * entity, 4 * entity + 1, 4 * entity + 2, 4 * entity + 3});
    }
  };
  // Holding the original index also keeps it alive, so a new one cannot reuse its address and the
  // comparison of pointers below is meaningful.
  auto hash_index = testing::outputOp(*retriever)->kernel()->neuronIndex();
  insert(0, 100);
  retriever->updateSamplingStrategy();
  // The index's share, rounded up so that no filled bucket is left out.
  EXPECT_EQ(testing::outputOp(*retriever)->sparsity(),
            retriever->index()->nonemptyBucketFraction());
  // 100 entities fill 400 of 50000 buckets, a share of 0.008, which lies under the default
  // threshold of 0.01.
  EXPECT_NEAR(testing::outputOp(*retriever)->sparsity(), 0.008F, 1e-4F);
  EXPECT_TRUE(usesMachSampling(*retriever));

  // Fifty more make 600 buckets, a share of 0.012. That is past the threshold, so the layer
  // returns to its default sparsity, with a newly made index in place of the first.
  insert(100, 50);
  retriever->updateSamplingStrategy();
  EXPECT_EQ(testing::outputOp(*retriever)->sparsity(), 0.005F);
  EXPECT_FALSE(usesMachSampling(*retriever));
  ASSERT_TRUE(testing::outputOp(*retriever)->kernel()->neuronIndex());
  EXPECT_NE(testing::outputOp(*retriever)->kernel()->neuronIndex(), hash_index);

  // Introducing switches it the same way.
  auto introduced = introduceConfig().build();
  introduce(*introduced, {documents(0, 10)});
  EXPECT_TRUE(usesMachSampling(*introduced));
  EXPECT_EQ(testing::outputOp(*introduced)->sparsity(),
            introduced->index()->nonemptyBucketFraction());
  EXPECT_EQ(introduced->search(testing::queries({"title3"}), 5, true).at(0).size(), 5U);
}

TEST(MachIntroduceTest, LeavingIndexSamplingWithFewBucketsMakesTheLayerDense) {
  auto retriever = introduceConfig().n_buckets(400).n_hashes(4).build();
  retriever->index()->insert(0, {0, 1, 2, 3});
  retriever->updateSamplingStrategy();
  // Four filled buckets of 400 are a share of exactly 0.01, and index sampling is still used, so
  // the threshold itself counts as few.
  EXPECT_EQ(testing::outputOp(*retriever)->sparsity(), 0.01F);
  EXPECT_TRUE(usesMachSampling(*retriever));

  for (uint32_t entity = 1; entity < 10; entity++) {
    retriever->index()->insert(entity,
                               {4 * entity, 4 * entity + 1, 4 * entity + 2, 4 * entity + 3});
  }
  retriever->updateSamplingStrategy();
  // Ten entities now fill 40 of 400 buckets, a share of 0.1. A layer this small goes to full
  // density, where the one with 50000 buckets went back to 0.005.
  EXPECT_EQ(testing::outputOp(*retriever)->sparsity(), 1.0F);
  EXPECT_EQ(retriever->search(testing::queries({"x"}), 3, true).at(0).size(), 3U);
}

}  // namespace kestrin::mach
