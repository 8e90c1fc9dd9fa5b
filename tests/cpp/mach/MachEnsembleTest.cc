/*
 * Checks that an ensemble scores a document by adding its bucket scores over all the retrievers.
 * The suite trains two small retrievers once on the same rows, and the tests share them with a
 * fixed set of three queries. Expected scores are rebuilt independently by asking each retriever
 * to rank a single document and scaling the mean it returns. The remaining tests compare batched
 * with single queries and cover empty and invalid arguments.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "mach/MachConfig.h"
#include "mach/MachRetriever.h"
#include "mach/MachTesting.h"

namespace kestrin::mach {

namespace {

using testing::ChunkIterator;

// Both retrievers index the same 300 documents, with different seeds.
class MachEnsembleTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, as training is the costly part. Tests share these retrievers,
  // so one that trained or changed an index would alter the results of those after it.
  static void SetUpTestSuite() {
    testing::GeneratedCorpus corpus(300, 21);
    _queries = {corpus.sampleText(4, 4), corpus.sampleText(150, 3), corpus.sampleText(299, 5)};
    auto rows = corpus.queryRows(3, 4);
    // The index seed is the only setting that differs, and both train on the same rows, so the two
    // indexes know the same ids. ensemble_rank refuses an id it cannot find.
    for (uint32_t seed : {1U, 2U}) {
      auto retriever = testing::smallConfig().index_seed(seed).num_buckets_to_eval(10).build();
      retriever->train(ChunkIterator::make({rows}), 0.01F, 3, {}, {}, testing::quietTraining());
      _retrievers.push_back(retriever);
    }
  }

  // Releases the models after the last test instead of leaving them to static destruction at
  // program exit.
  static void TearDownTestSuite() { _retrievers.clear(); }

  // The dense score of each document for one query and one retriever: the
  // mean over its buckets.
  static double meanScore(MachRetriever& retriever, const std::string& query, uint32_t id) {
    return retriever.rank(testing::queries({query}), {{id}}, std::nullopt, false)
        .at(0)
        .at(0)
        .second;
  }

  static std::map<uint32_t, double> asMap(const MachRetriever::Scores& scores) {
    // Drops the ranking order, so that results can be compared by id.
    return {scores.begin(), scores.end()};
  }

  static std::vector<std::string> _queries;
  static std::vector<MachRetrieverPtr> _retrievers;
};

std::vector<std::string> MachEnsembleTest::_queries;
std::vector<MachRetrieverPtr> MachEnsembleTest::_retrievers;

TEST_F(MachEnsembleTest, OneRetrieverSumsItsBucketScores) {
  auto& retriever = *_retrievers[0];
  auto results = MachRetriever::ensemble_search({_retrievers[0]}, _queries, 5);
  ASSERT_EQ(results.size(), _queries.size());
  for (size_t q = 0; q < _queries.size(); q++) {
    ASSERT_FALSE(results[q].empty());
    EXPECT_LE(results[q].size(), 5U);
    for (size_t i = 0; i < results[q].size(); i++) {
      auto [id, score] = results[q][i];
      // Each document has 4 hashes under smallConfig, so the sum is 4 times the mean: bucket
      // scores 0.1, 0.2, 0.3 and 0.4 have mean 0.25 and sum 1.0.
      EXPECT_NEAR(score, 4 * meanScore(retriever, _queries[q], id), 1e-5);
      if (i > 0) {
        // Compared as floats, so that a difference too small for float precision does not count as
        // a wrong order.
        EXPECT_GE(static_cast<float>(results[q][i - 1].second), static_cast<float>(score));
      }
    }
  }
  // The best document of a trained query is the one search finds first.
  auto searched = retriever.search(testing::queries({_queries[0]}), 1, false);
  EXPECT_EQ(results[0][0].first, searched.at(0).at(0).first);
}

TEST_F(MachEnsembleTest, TwoRetrieversAddTheirScores) {
  // Each query has its own candidate set, and the limit of 10 exceeds them all, so the first query
  // returns exactly its two candidates.
  auto results = MachRetriever::ensemble_rank(_retrievers, _queries, {{4, 5}, {150, 7}, {299}}, 10);
  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(results[0].size(), 2U);
  for (size_t q = 0; q < 3; q++) {
    for (const auto& [id, score] : results[q]) {
      double expected = 4 * meanScore(*_retrievers[0], _queries[q], id) +
                        4 * meanScore(*_retrievers[1], _queries[q], id);
      EXPECT_NEAR(score, expected, 1e-5);
    }
  }
}

TEST_F(MachEnsembleTest, OneQueryAndManyQueriesAgree) {
  // Scores are matched by id within 1e-9, which leaves the order of nearly equal documents open.
  auto many = MachRetriever::ensemble_search(_retrievers, _queries, 20);
  for (size_t q = 0; q < _queries.size(); q++) {
    auto one = MachRetriever::ensemble_search(_retrievers, {_queries[q]}, 20);
    ASSERT_EQ(one.size(), 1U);
    auto expected = asMap(many[q]);
    auto found = asMap(one[0]);
    ASSERT_EQ(found.size(), expected.size());
    for (const auto& [id, score] : expected) {
      ASSERT_TRUE(found.contains(id));
      EXPECT_NEAR(found[id], score, 1e-9);
    }
  }
}

TEST_F(MachEnsembleTest, EdgeCasesAndFailures) {
  // A limit of 0 still gives one empty list for each of the three queries, whereas no queries give
  // no lists at all.
  EXPECT_EQ(MachRetriever::ensemble_search(_retrievers, _queries, 0),
            std::vector<MachRetriever::Scores>(3));
  EXPECT_TRUE(MachRetriever::ensemble_search(_retrievers, {}, 5).empty());
  EXPECT_TRUE(MachRetriever::ensemble_rank(_retrievers, {}, {}, 5).empty());

  testing::expectError<std::invalid_argument>(
      [&] {
        MachRetriever::ensemble_rank(_retrievers, _queries, {{1}, {2}}, 5);
      },
      "Number of candidate sets and queries must match.");
  testing::expectError<std::invalid_argument>(
      [&] {
        // The unknown id sits in the middle set of three; the next call repeats it with a single
        // query, and both must report the same message.
        MachRetriever::ensemble_rank(_retrievers, _queries, {{1}, {123456}, {2}}, 5);
      },
      "Invalid entity in index: 123456.");
  testing::expectError<std::invalid_argument>(
      [&] { MachRetriever::ensemble_rank(_retrievers, {_queries[0]}, {{123456}}, 5); },
      "Invalid entity in index: 123456.");
  testing::expectError<std::invalid_argument>(
      [&] { MachRetriever::ensemble_search({}, _queries, 5); },
      "An ensemble needs at least one retriever.");
  testing::expectError<std::invalid_argument>(
      [&] {
        MachRetriever::ensemble_search({_retrievers[0], _retrievers[0]}, _queries, 5);
      },
      "An ensemble cannot hold the same retriever twice.");
}

}  // namespace
}  // namespace kestrin::mach
