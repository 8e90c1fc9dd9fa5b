/*
 * Drives a retriever through training, evaluation, search and ranking on small in-memory column
 * maps. Training gives unseen ids their buckets in the index and fits the model to those buckets;
 * search and rank then use the same index to turn bucket scores back into document ids. That is
 * why many tests look at the index before or after a call, and why evaluation must not add to it.
 * Calls that are meant to fail are checked for their message, and often for having left the index,
 * the parameters or the random generator as they were.
 */
#include "mach/MachRetriever.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/ArchiveBytes.h"
#include "common/ArchiveEdits.h"
#include "common/ExpectError.h"
#include "data/state/State.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"
#include "mach/MachConfig.h"
#include "mach/MachTesting.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::mach {

namespace {

using testing::ChunkIterator;
using testing::queries;
using testing::textsWithId;
using testing::textsWithIds;

// Each call makes a new iterator with a single chunk, so one that training has used up is not
// handed to the next call.
data::ColumnMapIteratorPtr rows(data::ColumnMap columns) {
  return ChunkIterator::make({std::move(columns)});
}

// Three documents of three distinctive words each, with a few queries.
data::ColumnMap threeDocuments() {
  // Ids go in as lists of one element, the form that also allows several ids per row.
  return textsWithIds({"apple banana cherry", "apple cherry", "dog eagle fox", "dog fox",
                       "green house island", "green island"},
                      {{1}, {1}, {2}, {2}, {3}, {3}});
}

// Twenty epochs are for tests that need the right document ranked first; tests of errors or empty
// results pass 1 or 2.
MachRetrieverPtr trainedOnThreeDocuments(uint32_t epochs = 20) {
  auto retriever = testing::smallConfig().build();
  retriever->train(rows(threeDocuments()), 0.01F, epochs, {}, {}, testing::quietTraining());
  return retriever;
}

// Keeps the order of the scores, so the first id is that of the best result.
std::vector<uint32_t> idsOf(const MachRetriever::Scores& scores) {
  std::vector<uint32_t> ids;
  for (const auto& [id, score] : scores) {
    ids.push_back(id);
  }
  return ids;
}

// compare() clips the range to the key's length, so a key shorter than the prefix gives false and
// does not raise.
bool hasPrefix(const std::string& key, const std::string& prefix) {
  return key.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

TEST(MachRetrieverTest, MetricKeysCarryTheCallsPrefix) {
  auto retriever = testing::smallConfig().build();
  // Metric names are passed bare, and each call adds its own prefix to the keys: "train_" here,
  // "val_" in evaluate() below.
  auto history = retriever->train(rows(threeDocuments()), 0.01F, 1, {"precision@1", "loss"}, {},
                                  testing::quietTraining());
  EXPECT_TRUE(history.contains("train_precision@1"));
  EXPECT_TRUE(history.contains("train_loss"));

  auto validation = retriever->evaluate(rows(threeDocuments()), {"precision@1", "loss"},
                                        testing::quietEvaluation());
  EXPECT_TRUE(validation.contains("val_precision@1"));
  EXPECT_TRUE(validation.contains("val_loss"));
}

TEST(MachRetrieverTest, NoMetricNamesGiveTheTrainersKeysOnly) {
  auto retriever = testing::smallConfig().build();
  auto history =
      retriever->train(rows(threeDocuments()), 0.01F, 1, {}, {}, testing::quietTraining());
  // Without metrics the history still has entries of the trainer's own; they must not look like
  // requested ones.
  EXPECT_FALSE(history.empty());
  for (const auto& [key, values] : history) {
    EXPECT_FALSE(hasPrefix(key, "train_")) << key;
  }
}

TEST(MachRetrieverTest, MetricNames) {
  auto retriever = testing::smallConfig().build();
  // "loss" is asked for twice, but the result is keyed by name: six names give five keys.
  auto metrics = retriever->getMetrics(
      {"precision@3", "recall@2", "hash_precision@10", "hash_recall@1", "loss", "loss"}, "val_");
  std::set<std::string> keys;
  for (const auto& [key, metric] : metrics) {
    keys.insert(key);
  }
  EXPECT_EQ(keys, (std::set<std::string>{"val_precision@3", "val_recall@2", "val_hash_precision@10",
                                         "val_hash_recall@1", "val_loss"}));
  // The number after the @ must be a positive 32-bit value without leading zeros. 4294967296 is
  // 2^32, one more than fits, and must be refused rather than wrap round to 0. Case matters too.
  for (std::string name : {"precision@0", "precision@01", "Precision@1", "recall@",
                           "hash_precision@0", "accuracy", "precision@4294967296"}) {
    // A valid name comes first, so the check has to go on past it to find the bad one.
    testing::expectError<std::invalid_argument>(
        [&] {
          retriever->getMetrics({"loss", name}, "train_");
        },
        "Invalid metric '" + name + "'. Please use precision@k, recall@k, or loss.");
  }
}

// A retriever read from a foreign tree: its state may hold no index, its
// model another shape. The shape is checked first, and the index is looked
// up only for the metrics that decode ids, in the order of the names.
TEST(MachRetrieverTest, MetricsLookTheIndexUpOnlyToDecodeIds) {
  const auto retriever = testing::smallConfig().build();
  // A model reads its parameters out of the tree, so every load gets a tree
  // of its own.
  const auto tree = [&] {
    // Swaps the state for an empty one and keeps the model, so what loads from this tree has a
    // working shape but no index.
    return testing::withEntry(testing::throughBytes(retriever->toArchive(false)), "state",
                              data::State().toArchive());
  };
  const auto no_index = MachRetriever::fromArchive(*tree());
  auto input = vorn::Input::make(8);
  auto output = vorn::Embedding::make(8, 8, "sigmoid", true)->apply(input);
  // One input, one label and one loss: valid as a model in itself, but a label short of what the
  // retriever expects.
  auto one_label = vorn::Model::make({input}, {output},
                                     {vorn::BinaryCrossEntropy::make(output, vorn::Input::make(8))},
                                     {}, vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
  // Built on the tree without an index, so this retriever breaks both rules; the message it raises
  // shows which is checked first.
  const auto foreign = MachRetriever::fromArchive(
      *testing::withEntry(tree(), "model", testing::throughBytes(one_label->toArchive(false))));

  // Hash metrics compare buckets directly and need no decoding, so they work without an index just
  // as the loss does.
  EXPECT_EQ(no_index->getMetrics({"loss", "hash_precision@1", "hash_recall@2"}, "train_").size(),
            3U);
  const std::string no_index_message = "Transformation state does not contain MachIndex.";
  for (std::string name : {"precision@1", "recall@3"}) {
    testing::expectError<std::invalid_argument>(
        [&] {
          // The name that needs the index stands before the unknown one, so the missing index is
          // reported; with the order swapped below, the unknown name is.
          no_index->getMetrics({"loss", name, "accuracy"}, "val_");
        },
        no_index_message);
  }
  testing::expectError<std::invalid_argument>(
      [&] {
        no_index->getMetrics({"accuracy", "precision@1"}, "val_");
      },
      "Invalid metric 'accuracy'. Please use precision@k, recall@k, or loss.");
  // The shape is checked even for an empty list of names, and before "precision@1" can ask for the
  // missing index.
  for (const auto& names : std::vector<std::vector<std::string>>{{}, {"loss"}, {"precision@1"}}) {
    testing::expectError<std::invalid_argument>(
        [&] { foreign->getMetrics(names, "train_"); },
        "Expected model to have single input, two labels, and one loss.");
  }
}

TEST(MachRetrieverTest, TrainingIndexesNewIdsEvenWithoutEpochs) {
  auto retriever = testing::smallConfig().build();
  // The second row brings two ids, so two rows index three entities: 4, 5 and 6.
  retriever->train(rows(textsWithIds({"a b", "c"}, {{4}, {5, 6}})), 0.01F, 0, {}, {},
                   testing::quietTraining());
  EXPECT_EQ(retriever->index()->numEntities(), 3U);
  auto buckets_of_4 = retriever->index()->getHashes(4);

  // Known ids keep their buckets; a value column of ids serves as well.
  auto iterator = ChunkIterator::make({textsWithId({"a"}, {4}), textsWithId({"d"}, {7})});
  // Of the two chunks, the first has the known id 4 and the second the new id 7, so the count goes
  // from 3 to 4 only if both are read and 4 is not inserted again.
  retriever->train(iterator, 0.01F, 0, {}, {}, testing::quietTraining());
  EXPECT_EQ(retriever->index()->getHashes(4), buckets_of_4);
  EXPECT_EQ(retriever->index()->numEntities(), 4U);
  // One bucket for each of the 4 hashes in smallConfig().
  EXPECT_EQ(retriever->index()->getHashes(7).size(), 4U);
}

TEST(MachRetrieverTest, ANonFiniteRateIsRefusedBeforeAnyIdIsIndexed) {
  auto retriever = testing::smallConfig().build();
  ColdStartOptions quiet;
  quiet.train_options = testing::quietTraining();
  const std::pair<float, std::string> refused[] = {{NAN, "nan"}, {INFINITY, "inf"}};
  for (const auto& [rate, written] : refused) {
    // Starts the generator from a known point, so that a draw made by the refused calls would show
    // up below.
    set_seed(3);
    const std::string message =
        "Invalid parameter: learning_rate must be a finite number, found " + written + ".";
    testing::expectError<std::invalid_argument>(
        [&] {
          retriever->train(rows(textsWithId({"a b"}, {4})), rate, 1, {}, {},
                           testing::quietTraining());
        },
        message);
    testing::expectError<std::invalid_argument>(
        [&] {
          retriever->coldstart(rows(textsWithId({"a b"}, {4})), {"text"}, {}, rate, 1, {}, {},
                               quiet);
        },
        message);
    // Nothing was drawn for the loader or the augmentation either.
    uint32_t next = global_random::nextSeed();
    // With the same seed set again, the first draw must equal the one taken after the two
    // refusals; had either call used a seed, that one would have been a later draw.
    set_seed(3);
    EXPECT_EQ(global_random::nextSeed(), next);
  }
  // Id 4 was in the refused rows, so an empty index shows that the rate is checked before ids are
  // indexed.
  EXPECT_EQ(retriever->index()->numEntities(), 0U);
  // A zero or negative rate is the caller's choice.
  retriever->train(rows(textsWithId({"a b"}, {4})), 0.0F, 1, {}, {}, testing::quietTraining());
  retriever->train(rows(textsWithId({"c d"}, {5})), -1.0F, 1, {}, {}, testing::quietTraining());
  EXPECT_EQ(retriever->index()->numEntities(), 2U);
}

TEST(MachRetrieverTest, ARowWithSeveralIdsTrainsTheBucketsOfAll) {
  auto retriever = testing::smallConfig().build();
  // Both rows fit in one batch of 2, and 30 epochs give the model time to learn the buckets of
  // each.
  retriever->train(rows(textsWithIds({"shared words here", "other text"}, {{10, 11}, {12}})), 0.01F,
                   30, {}, {}, testing::quietTraining(2));

  const auto& samples = retriever->memory()->samples();
  // Stops the test here if the id is missing, since at(10) below would raise.
  ASSERT_TRUE(samples.contains(10));
  // Copied, because the buckets of id 11 are appended to it.
  std::vector<uint32_t> expected = retriever->index()->getHashes(10);
  auto second = retriever->index()->getHashes(11);
  expected.insert(expected.end(), second.begin(), second.end());
  // The sample holds the buckets of both ids in row order, the 4 of id 10 and then the 4 of id 11.
  // A bucket they share would appear twice, since nothing is merged.
  EXPECT_EQ(samples.at(10).at(0).mach_buckets, expected);

  auto results = retriever->search(queries({"shared words here"}), 2, false);
  auto ids = idsOf(results.at(0));
  // Both ids were trained on the same text, so which one scores higher is left open; sorting makes
  // the comparison independent of it.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint32_t>{10, 11}));
}

TEST(MachRetrieverTest, FreezesHashTablesOnceAtTheFreezeEpoch) {
  auto retriever = testing::smallConfig().build();
  // The kernel is shared with the model, so this handle sees the state that later train() calls
  // leave.
  auto layer = testing::outputOp(*retriever)->kernel();
  retriever->train(rows(threeDocuments()), 0.01F, 1, {}, {}, testing::quietTraining());
  EXPECT_FALSE(layer->indexFrozen());
  retriever->train(rows(threeDocuments()), 0.01F, 2, {}, {}, testing::quietTraining());
  EXPECT_TRUE(layer->indexFrozen());

  // Undoes the freeze by hand; if a later epoch froze the tables again, the last check would fail.
  layer->unfreezeHashTables();
  retriever->train(rows(threeDocuments()), 0.01F, 1, {}, {}, testing::quietTraining());
  EXPECT_FALSE(layer->indexFrozen());
}

TEST(MachRetrieverTest, ThreeEpochsFreezeBeforeTheSecond) {
  auto retriever = testing::smallConfig().build();
  retriever->train(rows(threeDocuments()), 0.01F, 3, {}, {}, testing::quietTraining());
  EXPECT_TRUE(testing::outputOp(*retriever)->kernel()->indexFrozen());
  // The model counts all three epochs, so freezing part of the way neither cuts the training short
  // nor starts the count afresh.
  EXPECT_EQ(retriever->model()->epochs(), 3U);
}

TEST(MachRetrieverTest, EvaluationChangesNothing) {
  auto retriever = trainedOnThreeDocuments(2);
  // Parameters and step count are both kept, since an update could leave a trace in either.
  auto parameters = retriever->model()->getFlattenedParameters();
  auto steps = retriever->model()->trainSteps();
  retriever->evaluate(rows(threeDocuments()), {"precision@1"}, testing::quietEvaluation());
  EXPECT_EQ(retriever->model()->getFlattenedParameters(), parameters);
  EXPECT_EQ(retriever->model()->trainSteps(), steps);
  EXPECT_EQ(retriever->index()->numEntities(), 3U);

  // Training would index the unknown id 99. Evaluation raises instead, even when only the loss is
  // asked for, and leaves the three entities as they were.
  testing::expectError<std::invalid_argument>(
      [&] {
        retriever->evaluate(rows(textsWithIds({"a"}, {{99}})), {"loss"},
                            testing::quietEvaluation());
      },
      "Invalid entity in index: 99.");
  EXPECT_EQ(retriever->index()->numEntities(), 3U);
}

TEST(MachRetrieverTest, SearchFindsTheTrainedDocuments) {
  auto retriever = trainedOnThreeDocuments();
  for (bool sparse : {false, true}) {
    auto results = retriever->search(
        queries({"apple banana cherry", "dog eagle fox", "green house island"}), 1, sparse);
    ASSERT_EQ(results.size(), 3U);
    for (uint32_t row = 0; row < 3; row++) {
      // Document ids start at 1 and rows at 0, hence row + 1. The streamed flag tells which of the
      // two modes failed.
      EXPECT_EQ(idsOf(results[row]), std::vector<uint32_t>{row + 1}) << sparse;
    }
  }
  // One row runs on the calling thread and gives one entry; a large top_k
  // gives every candidate, best first.
  auto single = retriever->search(queries({"apple"}), 100, false);
  ASSERT_EQ(single.size(), 1U);
  // The limit of 100 is not filled up: only three documents are indexed, so three results come
  // back.
  EXPECT_EQ(single[0].size(), 3U);
  EXPECT_TRUE(std::is_sorted(single[0].begin(), single[0].end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; }));
}

TEST(MachRetrieverTest, SearchEdgeCases) {
  auto empty = testing::smallConfig().build();
  auto results = empty->search(queries({"apple", "dog"}), 5, false);
  // With nothing indexed each query still gets an entry, an empty one, so results can be matched
  // to queries by position. No queries give no entries.
  EXPECT_EQ(results, std::vector<MachRetriever::Scores>(2));
  EXPECT_TRUE(empty->search(queries({}), 5, false).empty());

  auto retriever = trainedOnThreeDocuments(2);
  // A limit of 0 is not an error; it too gives one empty entry per query.
  EXPECT_EQ(retriever->search(queries({"apple", "dog"}), 0, false),
            std::vector<MachRetriever::Scores>(2));
}

TEST(MachRetrieverTest, OneBucketToEvaluateGivesTheDocumentsOfOneBucket) {
  auto retriever = testing::smallConfig().num_buckets_to_eval(1).build();
  std::vector<std::string> texts;
  std::vector<std::vector<uint32_t>> ids;
  // 300 documents with 4 hashes make 1200 entries for 1000 buckets, so some buckets must hold more
  // than one entry and a result can have several documents.
  for (uint32_t doc = 0; doc < 300; doc++) {
    texts.push_back("word" + std::to_string(doc));
    ids.push_back({doc});
  }
  retriever->train(rows(textsWithIds(texts, ids)), 0.01F, 1, {}, {}, testing::quietTraining());
  // The limit of 1000 is above the 300 documents, so it cannot cut a bucket's members short.
  auto results = retriever->search(queries({"word7", "word123"}), 1000, false);
  for (const auto& scores : results) {
    // An empty result must stop the test, as scores[0] is read next.
    ASSERT_FALSE(scores.empty());
    // The one bucket every result shares holds exactly the results.
    auto result_ids = idsOf(scores);
    std::set<uint32_t> found(result_ids.begin(), result_ids.end());
    // The evaluated bucket is not reported, but the best result lies in it, so it must be among
    // the buckets of that document.
    const auto& first = retriever->index()->getHashes(scores[0].first);
    bool matched = false;
    for (uint32_t bucket : first) {
      const auto& members = retriever->index()->entitiesByHash(bucket);
      // Compares whole sets: a missing member fails the match, and so does a document from some
      // other bucket.
      matched |= std::set<uint32_t>(members.begin(), members.end()) == found;
    }
    EXPECT_TRUE(matched);
  }
}

TEST(MachRetrieverTest, RankScoresEveryCandidate) {
  auto retriever = trainedOnThreeDocuments();
  // Candidate sets belong to queries by position. The second query has none and gets an empty
  // entry, and nullopt keeps all the candidates of the first.
  auto results =
      retriever->rank(queries({"dog eagle fox", "apple"}), {{1, 2, 3}, {}}, std::nullopt, false);
  ASSERT_EQ(results.size(), 2U);
  ASSERT_EQ(results[0].size(), 3U);
  EXPECT_EQ(results[0][0].first, 2U);
  EXPECT_GE(results[0][0].second, results[0][1].second);
  EXPECT_GE(results[0][1].second, results[0][2].second);
  EXPECT_TRUE(results[1].empty());

  // With a limit of 1 only the best of the three candidates remains.
  auto cut = retriever->rank(queries({"dog eagle fox"}), {{1, 2, 3}}, 1, false);
  EXPECT_EQ(idsOf(cut.at(0)), std::vector<uint32_t>{2});
}

TEST(MachRetrieverTest, RankFailures) {
  auto retriever = trainedOnThreeDocuments(1);
  auto parameters = retriever->model()->getFlattenedParameters();
  testing::expectError<std::invalid_argument>(
      [&] {
        retriever->rank(queries({"a", "b", "c"}), {{1}, {2}}, std::nullopt, false);
      },
      "Number of queries must match number of candidate sets.");
  // The unknown id stands second in the second set, so neither the valid ids before it nor the
  // valid first set hide it.
  testing::expectError<std::invalid_argument>(
      [&] {
        retriever->rank(queries({"a", "b"}), {{1}, {2, 12345}}, std::nullopt, false);
      },
      "Invalid entity in index: 12345.");
  // Neither refused call may have changed the model.
  EXPECT_EQ(retriever->model()->getFlattenedParameters(), parameters);
}

TEST(MachRetrieverTest, LearnsToRetrieveFromColdStartAndQueries) {
  // The corpus keeps one generator for all its texts, so each later call draws new words, and the
  // order of the calls below decides which query sees which.
  testing::GeneratedCorpus corpus(2000, 17);
  auto retriever = testing::smallConfig().n_buckets(2000).emb_dim(128).build();
  ColdStartOptions cold_start;
  cold_start.train_options = testing::quietTraining(256);
  retriever->coldstart(rows(corpus.documents()), {"title"}, {"body"}, 0.005F, 3, {}, {},
                       cold_start);
  // Three queries of 4 words for each of the 2000 documents make 6000 rows, trained after the cold
  // start has indexed the ids.
  retriever->train(rows(corpus.queryRows(3, 4)), 0.005F, 3, {}, {}, testing::quietTraining(256));
  // Drawn after the training queries and not trained on, with one query per document. The ids are
  // known by now, as evaluation requires.
  auto held_out = retriever->evaluate(rows(corpus.queryRows(1, 4)), {"precision@1"},
                                      testing::quietEvaluation());
  ASSERT_EQ(held_out.at("val_precision@1").size(), 1U);
  // Chance is 1 / 2000.
  EXPECT_GE(held_out.at("val_precision@1")[0], 0.5F);
}

}  // namespace kestrin::mach
