/*
 * Checks a retriever that learns from example queries linked to documents. It joins a document
 * index, an index of the stored queries and a map from query id to document ids. While fewer than
 * ten queries are stored, answers come from the document index alone, into which the examples have
 * been written; from ten on, document scores are mixed with the scores of matching stored queries.
 * The same behaviour is checked in memory and on disk, then reopening, failures, the older stream
 * layout and sharing an existing index.
 */
#include "search/FinetunableRetriever.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "search/FolderContents.h"
#include "search/InvertedIndex.h"
#include "search/ResultChecks.h"
#include "search/TempDirectory.h"
#include "search/TopKDocs.h"
#include "search/id_maps/InMemoryIdMap.h"
#include "search/storage/SavedRetriever.h"
#include "search/tokenizers/DefaultTokenizer.h"
#include "search/tokenizers/WordKGrams.h"

namespace kestrin::search {
namespace {

namespace fs = std::filesystem;
using Results = std::vector<DocScore>;
using DocLists = std::vector<std::vector<DocId>>;
using Texts = std::vector<std::string>;

// The live retrievers and the trees of the older layout share this configuration, so their texts
// are tokenized alike.
IndexConfig unstemmed() {
  IndexConfig config;
  config.tokenizer = DefaultTokenizer::make(false, true);
  return config;
}

// Docs 0..24 hold "apple" and grow longer with their id, so their apple
// scores fall with it; docs 25..39 hold "pear".
void indexCorpus(FinetunableRetriever& retriever) {
  std::vector<DocId> ids;
  Texts docs;
  for (DocId id = 0; id < 40; id++) {
    std::string text = id < 25 ? "apple" : "pear";
    for (DocId pad = 0; pad < id % 25; pad++) {
      text += " pad";
    }
    ids.push_back(id);
    // The last word is unique to the document, so a query such as "d39" finds exactly one.
    // Document 27, for example, reads "pear pad pad d27".
    docs.push_back(text + " d" + std::to_string(id));
  }
  retriever.index(ids, docs);
}

// "tart<j>" for j in [first, first + n).
Texts tarts(size_t first, size_t n) {
  Texts queries;
  for (size_t j = first; j < first + n; j++) {
    queries.push_back("tart" + std::to_string(j));
  }
  return queries;
}

std::vector<DocId> idsOf(const Results& results) {
  std::vector<DocId> ids;
  for (const auto& [id, score] : results) {
    ids.push_back(id);
  }
  return ids;
}

// The mix built from each index's own answers: lambda times the document
// score plus (1 - lambda) times the score of every linked stored query.
Results expectedMix(const FinetunableRetriever& retriever, const std::string& query, uint32_t k,
                    float lambda, const std::unordered_set<DocId>* candidates = nullptr) {
  // Even for a small k the document index is asked for at least the default minimum, 20. A
  // document ranked below that gets no document score, though a stored query can still bring it
  // in.
  uint32_t doc_k = std::max<uint32_t>(k, FinetunableRetriever::kDefaultMinTopDocs);
  Results docs = candidates ? retriever.docIndex()->rank(query, *candidates, doc_k, false)
                            : retriever.docIndex()->query(query, doc_k, false);
  std::unordered_map<DocId, float> scores;
  for (const auto& [id, score] : docs) {
    // Tests compare these sums exactly, so the additions follow a fixed order: document scores
    // first, then the stored queries as they are ranked. A missing entry starts at 0.
    scores[id] = lambda * score + scores[id];
  }
  for (const auto& [query_id, score] :
       retriever.queryIndex()->query(query, FinetunableRetriever::kDefaultTopQueries, false)) {
    // The search of stored queries is not restricted; the candidates filter the linked documents
    // instead. A null pointer means no restriction, whereas an empty set lets nothing through.
    // Linked ids need not exist in the document index.
    for (DocId id : retriever.queryToDocs().get(query_id)) {
      if (!candidates || candidates->contains(id)) {
        scores[id] = (1 - lambda) * score + scores[id];
      }
    }
  }
  return topKDocs(scores, k);
}

// Runs each test twice, with the parameter choosing between memory and disk. Base classes from
// GoogleTest are written with a leading "::" because a plain "testing" finds the project's own
// helper namespace here.
class FinetunableRetrieverTest : public ::testing::TestWithParam<bool> {
 protected:
  bool onDisk() const { return GetParam(); }

  std::unique_ptr<FinetunableRetriever> make(float lambda = FinetunableRetriever::kDefaultLambda) {
    std::optional<std::string> save_path;
    if (onDisk()) {
      // The counter gives each retriever of a test its own folder; a test that makes several in a
      // loop would otherwise reopen the previous one with its documents and examples.
      save_path = _dir.path("retriever" + std::to_string(_made++));
    }
    return std::make_unique<FinetunableRetriever>(lambda, FinetunableRetriever::kDefaultMinTopDocs,
                                                  FinetunableRetriever::kDefaultTopQueries,
                                                  unstemmed(), save_path);
  }

  testing::TempDirectory _dir;
  int _made = 0;
};

TEST_P(FinetunableRetrieverTest, FewExamplesGoIntoTheDocuments) {
  auto retriever = make();
  indexCorpus(*retriever);
  EXPECT_TRUE(retriever->query("tart0", 5, false).empty());
  EXPECT_EQ(retriever->nextQueryId(), 0U);

  // Three examples stay below the ten that start the mix. The example without documents still
  // takes a query id, an empty map entry and a place in the query index.
  retriever->finetune({{3, 30}, {7}, {}}, tarts(0, 3));
  EXPECT_EQ(retriever->nextQueryId(), 3U);
  EXPECT_EQ(retriever->queryToDocs().get(0), (std::vector<uint64_t>{3, 30}));
  EXPECT_EQ(retriever->queryToDocs().get(1), (std::vector<uint64_t>{7}));
  EXPECT_EQ(retriever->queryToDocs().get(2), (std::vector<uint64_t>{}));
  EXPECT_EQ(retriever->queryIndex()->size(), 3U);
  EXPECT_EQ(retriever->size(), 40U);

  // Both documents gain the same word but differ in length, so the ids are sorted to leave their
  // ranking out of the check.
  auto ids = idsOf(retriever->query("tart0", 5, false));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<DocId>{3, 30}));
  EXPECT_EQ(idsOf(retriever->query("tart1", 5, true)), (std::vector<DocId>{7}));
  for (const std::string query : {"apple", "tart0 apple", "pear"}) {
    // Equality with the document index shows that the stored queries do not yet add to the scores.
    EXPECT_EQ(retriever->query(query, 5, false), retriever->docIndex()->query(query, 5, false))
        << query;
  }
}

TEST_P(FinetunableRetrieverTest, TenStoredQueriesStartTheMix) {
  // Each split adds up to ten examples, so the switch to mixing must depend on the number stored,
  // not on the size of a single call.
  for (const std::vector<size_t>& calls :
       std::vector<std::vector<size_t>>{{10}, {4, 6}, {9, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}) {
    auto retriever = make();
    indexCorpus(*retriever);
    size_t stored = 0;
    for (size_t n : calls) {
      DocLists doc_ids;
      for (size_t j = stored; j < stored + n; j++) {
        // Documents 30 to 34 are each linked to two stored queries, for example 32 to queries 2
        // and 7.
        doc_ids.push_back({j, 30 + j % 5});
      }
      retriever->finetune(doc_ids, tarts(stored, n));
      stored += n;
    }
    EXPECT_EQ(retriever->nextQueryId(), 10U);

    // The eleventh example no longer goes into the documents: the document index finds nothing for
    // "kiwi", and document 0 is reached only through its link.
    retriever->finetune({{0}}, {"kiwi"});
    EXPECT_TRUE(retriever->docIndex()->query("kiwi", 5, false).empty());
    EXPECT_EQ(idsOf(retriever->query("kiwi", 5, false)), (std::vector<DocId>{0}));
    for (const std::string query : {"apple", "tart2 apple", "tart9 pear", "kiwi tart4"}) {
      EXPECT_EQ(retriever->query(query, 5, true),
                expectedMix(*retriever, query, 5, FinetunableRetriever::kDefaultLambda))
          << calls.size() << " calls, " << query;
    }
  }
}

TEST_P(FinetunableRetrieverTest, MixingAsksTheDocumentIndexForMinTopDocs) {
  const float lambda = 0.6;
  auto retriever = make(lambda);
  indexCorpus(*retriever);
  // Doc 19 is the 20th best for "apple", doc 22 the 23rd, doc 300 is no doc.
  DocLists doc_ids = {{19, 22, 300}};
  for (DocId j = 1; j < 10; j++) {
    doc_ids.push_back({25 + j});
  }
  // All ten examples arrive in one call and leave the documents as they were, which is why
  // document 19 can still be 20th for a query that contains "tart0".
  retriever->finetune(doc_ids, tarts(0, 10));

  std::string query = "apple tart0";
  // Asking for 25 gives the true document scores, including those beyond the 20 that the retriever
  // itself will look at.
  auto apple = retriever->docIndex()->query(query, 25, false);
  ASSERT_EQ(apple.size(), 25U);
  ASSERT_EQ(apple[19].first, 19U);
  auto tart0 = retriever->queryIndex()->query(query, 10, false);
  ASSERT_EQ(tart0.size(), 1U);

  // With k = 5 the retriever takes 20 documents. Document 19 just makes it and gets both parts of
  // the mix; 22 is 23rd and gets only the query part, as does 300, which is not in the index.
  auto results = retriever->query(query, 5, false);
  ASSERT_EQ(results.size(), 5U);
  auto scores = testing::byId(results);
  // This score is the sum of two products, so it is compared up to rounding; the next two have one
  // product each and must be exact.
  EXPECT_FLOAT_EQ(scores.at(19), lambda * apple[19].second + (1 - lambda) * tart0[0].second);
  EXPECT_EQ(scores.at(22), (1 - lambda) * tart0[0].second);
  EXPECT_EQ(scores.at(300), (1 - lambda) * tart0[0].second);
  EXPECT_EQ(results, expectedMix(*retriever, query, 5, lambda));
  // With k = 30 the document index is asked for 30 results, which takes in all 25 "apple"
  // documents, so document 22 now gets its document score too.
  EXPECT_EQ(retriever->query(query, 30, false), expectedMix(*retriever, query, 30, lambda));
}

TEST_P(FinetunableRetrieverTest, RankKeepsToTheCandidates) {
  auto retriever = make();
  indexCorpus(*retriever);
  DocLists doc_ids;
  for (DocId j = 0; j < 10; j++) {
    // The second id of each pair belongs to no indexed document, so it can only enter a result
    // through the stored query.
    doc_ids.push_back({j, 300 + j});
  }
  retriever->finetune(doc_ids, tarts(0, 10));

  Texts queries = {"tart1 apple", "tart3", "pear tart5", "apple"};
  // The second set allows 303, which "tart3" is linked to although it was never indexed. The third
  // set is empty and must give an empty result, not an unrestricted one.
  std::vector<std::unordered_set<DocId>> candidates = {
      {1, 2, 3, 26}, {3, 303, 7}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 24}};
  for (size_t i = 0; i < queries.size(); i++) {
    auto results = retriever->rank(queries[i], candidates[i], 3, true);
    for (DocId id : idsOf(results)) {
      EXPECT_TRUE(candidates[i].contains(id)) << queries[i] << " gave " << id;
    }
    EXPECT_EQ(results, expectedMix(*retriever, queries[i], 3, FinetunableRetriever::kDefaultLambda,
                                   &candidates[i]));
  }
  // "tart1" is linked to 1 and 301, neither of which is a candidate here.
  EXPECT_FALSE(testing::byId(retriever->rank("tart1", {2, 3}, 5, false)).contains(301));

  auto batch = retriever->rankBatch(queries, candidates, 3);
  ASSERT_EQ(batch.size(), queries.size());
  for (size_t i = 0; i < queries.size(); i++) {
    EXPECT_EQ(batch[i], retriever->rank(queries[i], candidates[i], 3, false)) << queries[i];
  }
  EXPECT_EQ(retriever->queryBatch(queries, 4)[1], retriever->query(queries[1], 4, false));
  EXPECT_TRUE(retriever->rankBatch({}, {}, 3).empty());
  // Two queries with one candidate set are refused as a whole instead of ranking the pairs that
  // exist.
  testing::expectError<std::invalid_argument>(
      [&] {
        retriever->rankBatch({"a", "b"}, {{1}}, 3);
      },
      "Number of queries must match number of candidate sets for ranking.");
}

TEST_P(FinetunableRetrieverTest, AssociateStoresTheTargetsTopDocuments) {
  auto retriever = make();
  indexCorpus(*retriever);
  Texts targets = {"apple", "pear d30", "nothing"};
  // The expected lists have to be taken before the call, since associating writes the new examples
  // into the documents and can change what the targets find.
  DocLists expected;
  for (const auto& target : targets) {
    expected.push_back(idsOf(retriever->query(target, 4, false)));
  }
  ASSERT_EQ(expected[0].size(), 4U);
  // Each source text is stored as a query linked to the four best documents of its target.
  // "nothing" finds none, so "void" is stored with an empty list but still takes an id.
  retriever->associate({"fruit", "green", "void"}, targets, 4);
  EXPECT_EQ(retriever->nextQueryId(), 3U);
  for (DocId query_id = 0; query_id < 3; query_id++) {
    EXPECT_EQ(retriever->queryToDocs().get(query_id), expected[query_id]);
  }
  EXPECT_EQ(testing::byId(retriever->query("fruit", 10, false)).size(), 4U);
}

TEST_P(FinetunableRetrieverTest, RemoveDropsTheQueriesItEmpties) {
  auto retriever = make();
  indexCorpus(*retriever);
  DocLists doc_ids;
  for (DocId j = 0; j < 10; j++) {
    doc_ids.push_back({j});
  }
  // Query 0 is linked to documents 0 and 30, the others to one document each, so removing 0 and 1
  // empties query 1 but not query 0.
  doc_ids[0].push_back(30);
  retriever->finetune(doc_ids, tarts(0, 10));
  ASSERT_EQ(retriever->queryIndex()->size(), 10U);

  retriever->remove({0, 1});
  EXPECT_EQ(retriever->size(), 38U);
  EXPECT_EQ(retriever->queryIndex()->size(), 9U);
  EXPECT_TRUE(retriever->queryIndex()->contains(0));
  EXPECT_FALSE(retriever->queryIndex()->contains(1));
  EXPECT_EQ(retriever->queryToDocs().get(0), (std::vector<uint64_t>{30}));
  for (const std::string query : {"apple", "tart0", "tart2 pear"}) {
    // Nine stored queries are left, one short of the ten needed, so answers come from the document
    // index alone again.
    EXPECT_EQ(retriever->query(query, 5, false), retriever->docIndex()->query(query, 5, false))
        << query;
  }
}

// Unequal lists fail in the query index after the id map took an entry per
// list of documents: those query ids stay spent, later examples follow them,
// and removing their documents, which empties them, still works.
TEST_P(FinetunableRetrieverTest, UnequalListsKeepTheirIdMapEntries) {
  auto retriever = make();
  indexCorpus(*retriever);
  // Taken before the failing call, to show later that it left the documents unchanged.
  const Results before = retriever->query("tart apple", 5, false);
  const std::string message = "Number of ids must match the number of docs in index.";
  testing::expectError<std::invalid_argument>(
      [&] {
        retriever->finetune({{1}, {2}}, {"tart"});
      },
      message);
  EXPECT_EQ(retriever->nextQueryId(), 2U);
  EXPECT_EQ(retriever->queryToDocs().get(0), (std::vector<uint64_t>{1}));
  EXPECT_EQ(retriever->queryToDocs().get(1), (std::vector<uint64_t>{2}));
  EXPECT_EQ(retriever->queryIndex()->size(), 0U);
  EXPECT_EQ(retriever->query("tart apple", 5, false), before);

  testing::expectError<std::invalid_argument>(
      [&] {
        // The single target "pear" yields one list, so just one more id is spent, giving a next id
        // of 3. The list holds document 25, the shortest "pear" document.
        retriever->associate({"a", "b"}, {"pear"}, 1);
      },
      message);
  EXPECT_EQ(retriever->nextQueryId(), 3U);
  EXPECT_EQ(retriever->queryToDocs().get(2), (std::vector<uint64_t>{25}));

  retriever->finetune({{3}}, {"tart"});
  EXPECT_EQ(retriever->queryToDocs().get(3), (std::vector<uint64_t>{3}));
  EXPECT_EQ(idsOf(retriever->query("tart", 5, false)), (std::vector<DocId>{3}));
  // Documents 1 and 2 belong to the spent ids 0 and 1, whose queries never reached the query
  // index; document 3 empties query 3, which did. The entry for id 2, linked to 25, is not
  // touched.
  retriever->remove({1, 2, 3});
  EXPECT_EQ(retriever->size(), 37U);
  EXPECT_EQ(retriever->queryIndex()->size(), 0U);
  EXPECT_TRUE(retriever->query("tart", 5, false).empty());
}

TEST_P(FinetunableRetrieverTest, SaveAndLoad) {
  auto retriever = make();
  indexCorpus(*retriever);
  DocLists doc_ids;
  // Eleven examples put the retriever past the threshold, so the comparisons after loading cover
  // the mix and not just the document index.
  for (DocId j = 0; j < 11; j++) {
    doc_ids.push_back({j, 30});
  }
  retriever->finetune(doc_ids, tarts(0, 11));
  std::string path = _dir.path("saved");
  retriever->save(path);

  auto metadata = readMetadata(path);
  std::string type = onDisk() ? "on-disk" : "in-memory";
  // On disk the document index is sharded while the query index is a plain on-disk one, so their
  // stored types differ.
  EXPECT_EQ(metadata->getAs<std::string>("doc_index_type"),
            onDisk() ? "sharded-retriever" : "in-memory");
  EXPECT_EQ(metadata->getAs<std::string>("query_index_type"), type);
  EXPECT_EQ(metadata->getAs<std::string>("query_to_docs_map_type"), type);
  EXPECT_EQ(metadata->getAs<float>("lambda"), 0.6F);
  EXPECT_EQ(metadata->getAs<uint64_t>("min_top_docs"), 20U);
  EXPECT_EQ(metadata->getAs<uint64_t>("top_queries"), 10U);

  auto loaded = FinetunableRetriever::load(path, false);
  EXPECT_EQ(loaded->size(), 40U);
  EXPECT_EQ(loaded->queryIndex()->size(), 11U);
  EXPECT_EQ(loaded->nextQueryId(), 11U);
  for (const std::string query : {"apple", "tart3 pear", "tart10"}) {
    EXPECT_EQ(loaded->query(query, 5, false), retriever->query(query, 5, false)) << query;
  }
  // The stored queries have ids 0 to 10, so the first example after loading must get 11 and not
  // overwrite one of them.
  loaded->finetune({{5}}, {"plum"});
  EXPECT_EQ(loaded->queryToDocs().get(11), (std::vector<uint64_t>{5}));
}

TEST_P(FinetunableRetrieverTest, RankBatchMatchesTheSerialCalls) {
  auto retriever = make();
  indexCorpus(*retriever);
  DocLists doc_ids;
  for (DocId j = 0; j < 12; j++) {
    // Documents 0 to 4 are linked to two stored queries each, for example 0 to queries 0 and 7, so
    // their scores add up several query parts.
    doc_ids.push_back({j % 7, 26 + j});
  }
  retriever->finetune(doc_ids, tarts(0, 12));
  Texts queries;
  std::vector<std::unordered_set<DocId>> candidates;
  for (DocId i = 0; i < 64; i++) {
    queries.push_back("apple tart" + std::to_string(i % 12) + " d" + std::to_string(i % 40));
    // Document 26 + i % 12 is linked to the "tart" word of the same query, so each ranking has a
    // candidate that a stored query can raise. Repeated ids, as for i = 0, collapse in the set.
    candidates.push_back({i % 40, (i + 3) % 40, 26 + i % 12, i % 7});
  }
  auto batch = retriever->rankBatch(queries, candidates, 3);
  for (size_t i = 0; i < queries.size(); i++) {
    EXPECT_EQ(batch[i], retriever->rank(queries[i], candidates[i], 3, false)) << queries[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, FinetunableRetrieverTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnDisk" : "InMemory"; });

class FinetunableRetrieverFilesTest : public ::testing::Test {
 protected:
  // Rewrites the metadata with `key` holding `value`, or without it.
  void rewriteMetadata(const std::string& path, const std::string& key,
                       const ar::ArchivePtr& value) {
    // The entries are copied into a new map because leaving a key out is how it gets removed. A
    // null value therefore deletes the key, and any other value replaces it.
    auto old_metadata = readMetadata(path);
    auto metadata = ar::Map::make();
    for (const auto& [name, node] : old_metadata->map()) {
      if (name != key) {
        metadata->set(name, node);
      }
    }
    if (value) {
      metadata->set(key, value);
    }
    writeMetadata(path, metadata);
  }

  testing::TempDirectory _dir;
};

TEST_F(FinetunableRetrieverFilesTest, WorksFromItsDirectoryAndReadOnly) {
  std::string path = _dir.path("retriever");
  {
    FinetunableRetriever retriever(0.6, 20, 10, unstemmed(), path);
    EXPECT_TRUE(fs::is_directory(path + "/primary"));
    EXPECT_TRUE(fs::is_directory(path + "/secondary"));
    EXPECT_TRUE(fs::is_directory(path + "/id_map"));
    EXPECT_EQ(readMetadata(path)->getAs<std::string>("doc_index_type"), "sharded-retriever");
    indexCorpus(retriever);
    retriever.finetune({{1}, {2}}, tarts(0, 2));
  }
  auto loaded = FinetunableRetriever::load(path, false);
  EXPECT_EQ(loaded->size(), 40U);
  EXPECT_EQ(loaded->nextQueryId(), 2U);
  EXPECT_EQ(idsOf(loaded->query("tart1", 5, false)), (std::vector<DocId>{2}));
  // Releases the folder before it is opened again for reading only.
  loaded.reset();

  auto read_only = FinetunableRetriever::load(path, true);
  EXPECT_EQ(idsOf(read_only->query("tart0", 5, false)), (std::vector<DocId>{1}));
  const std::string message = "This operation is not supported in read only mode";
  testing::expectError<std::invalid_argument>([&] { read_only->index({100}, {"plum"}); }, message);
  // Unlike index and remove, which are refused with invalid_argument, finetune fails with a
  // runtime_error raised by the storage on its write batch.
  testing::expectError<std::runtime_error>(
      [&] { read_only->finetune({{3}}, {"plum"}); },
      "Not implemented: Not supported operation in read only mode.write batch");
  testing::expectError<std::invalid_argument>([&] { read_only->remove({1}); }, message);
  EXPECT_EQ(read_only->size(), 40U);
}

TEST_F(FinetunableRetrieverFilesTest, NextQueryIdOfAnEmptyIdMapIsOne) {
  for (bool on_disk : {false, true}) {
    std::string path = _dir.path(on_disk ? "disk" : "memory");
    std::optional<std::string> save_path;
    if (on_disk) {
      // The live folder differs from the one saved to, so the load below reads the saved copy.
      save_path = path + "_live";
    }
    FinetunableRetriever retriever(0.6, 20, 10, unstemmed(), save_path);
    EXPECT_EQ(retriever.nextQueryId(), 0U);
    retriever.save(path);
    // A fresh retriever numbers from 0, but one saved empty and loaded again numbers from 1 for
    // both kinds of storage. Callers should take the id from nextQueryId instead of assuming that
    // it starts at 0.
    EXPECT_EQ(FinetunableRetriever::load(path, false)->nextQueryId(), 1U) << on_disk;
  }
}

// With its own settings the constructor reopens its folder as load does:
// every shard's documents, and new examples numbered after the stored ones
// instead of over them.
TEST_F(FinetunableRetrieverFilesTest, TheConstructorReopensItsOwnFolder) {
  std::string path = _dir.path("live");
  IndexConfig small_shards = unstemmed();
  // A size well below the 40 documents spreads them over several shards, so reopening has to find
  // more than one.
  small_shards.shard_size = 16;
  {
    FinetunableRetriever retriever(0.6, 20, 10, small_shards, path);
    indexCorpus(retriever);
    retriever.finetune({{1}, {2}}, tarts(0, 2));
  }
  {
    // The first retriever is gone by now. The settings must match those the folder was made with,
    // as the constructor gets them from the caller.
    FinetunableRetriever reopened(0.6, 20, 10, small_shards, path);
    EXPECT_EQ(reopened.size(), 40U);
    EXPECT_EQ(reopened.nextQueryId(), 2U);
    EXPECT_EQ(idsOf(reopened.query("tart1", 5, false)), (std::vector<DocId>{2}));
    EXPECT_EQ(idsOf(reopened.query("d39", 5, false)), (std::vector<DocId>{39}));
    // Two examples were stored, so this one must become id 2; checking id 0 as well shows that the
    // older entry was not replaced.
    reopened.finetune({{39}}, {"plum"});
    EXPECT_EQ(reopened.queryToDocs().get(0), (std::vector<uint64_t>{1}));
    EXPECT_EQ(reopened.queryToDocs().get(2), (std::vector<uint64_t>{39}));
    // Document 2 is the only one linked to query 1, so that query goes with it: 39 documents and 3
    // - 1 = 2 stored queries remain for the load below.
    reopened.remove({2});
  }
  auto loaded = FinetunableRetriever::load(path, false);
  EXPECT_EQ(loaded->size(), 39U);
  EXPECT_EQ(loaded->queryIndex()->size(), 2U);
  EXPECT_EQ(idsOf(loaded->query("tart0", 5, false)), (std::vector<DocId>{1}));
  EXPECT_EQ(idsOf(loaded->query("plum", 5, false)), (std::vector<DocId>{39}));
}

TEST_F(FinetunableRetrieverFilesTest, Failures) {
  std::string path = _dir.path("retriever");
  FinetunableRetriever retriever;
  retriever.index({1}, {"apple"});
  retriever.save(path);

  // The changes build on one another. The index type is put back before the id map type is broken,
  // since otherwise the first error would hide the second.
  rewriteMetadata(path, "doc_index_type", ar::str("x"));
  testing::expectError<std::invalid_argument>([&] { FinetunableRetriever::load(path, false); },
                                              "Invalid retriever type 'x'.");
  rewriteMetadata(path, "doc_index_type", ar::str("in-memory"));
  rewriteMetadata(path, "query_to_docs_map_type", ar::str("x"));
  testing::expectError<std::invalid_argument>([&] { FinetunableRetriever::load(path, false); },
                                              "Invalid id map type 'x'.");
  // The id map type is still the invalid one, so this error also shows that lambda is read before
  // the id map is loaded.
  rewriteMetadata(path, "lambda", nullptr);
  testing::expectError<std::out_of_range>([&] { FinetunableRetriever::load(path, false); },
                                          "Map contains no value for key 'lambda'.");
  testing::expectError<std::runtime_error>(
      [&] { FinetunableRetriever::load(_dir.path("missing"), false); },
      "Unable to open input file '" + _dir.path("missing") + "/metadata'");

  std::string file = _dir.path("file");
  std::ofstream(file) << "x";
  const std::string refusal =
      "Invalid save_path='" + file + "'. It must be a directory or not exist and cannot be a file.";
  testing::expectError<std::invalid_argument>([&] { retriever.save(file); }, refusal);
  // The constructor applies the same check to its folder as save does, with the same message.
  testing::expectError<std::invalid_argument>(
      [&] { FinetunableRetriever(0.6, 20, 10, IndexConfig(), file); }, refusal);
}

// Gives the archive form of a whole index, which the older layout embeds in its stream instead of
// keeping it in a folder.
ar::ArchivePtr indexTree(const std::vector<DocId>& ids, const Texts& docs) {
  InvertedIndex index(unstemmed());
  index.index(ids, docs);
  return index.toArchive();
}

// Three documents and ten stored queries "tart<j>", each linked to one of them.
std::stringstream olderLayout(uint64_t min_top_docs) {
  auto older = ar::Map::make();
  older->set("doc_index", indexTree({1, 2, 3}, {"apple pie", "pear", "plum"}));
  std::vector<DocId> query_ids;
  InMemoryIdMap::Lists query_to_docs;
  for (DocId j = 0; j < 10; j++) {
    query_ids.push_back(j);
    // Query j goes to document j % 3 + 1, so "tart4" leads to 4 % 3 + 1 = 2. Ten queries are
    // enough for the mix to apply right after loading.
    query_to_docs[j] = {j % 3 + 1};
  }
  older->set("query_index", indexTree(query_ids, tarts(0, 10)));
  older->set("query_to_docs", ar::mapU64VecU64(query_to_docs));
  // Differs from the default of 0.6, so a loader that ignored the stored value would give other
  // scores.
  older->set("lambda", ar::f32(0.5));
  older->set("min_top_docs", ar::u64(min_top_docs));
  older->set("top_queries", ar::u64(10));
  std::stringstream bytes;
  ar::serialize(older, bytes);
  return bytes;
}

TEST(FinetunableRetrieverStreamTest, PicklingRefusedAndOlderLayoutRead) {
  std::stringstream pickle;
  testing::expectError<std::invalid_argument>(
      [&] { FinetunableRetriever().saveToStream(pickle); },
      "Pickling is not supported for FinetunableRetriever.");
  // The refusal comes before anything is written, so the stream stays empty.
  EXPECT_TRUE(pickle.str().empty());

  auto bytes = olderLayout(20);
  auto retriever = FinetunableRetriever::loadFromStream(bytes);
  EXPECT_EQ(retriever->docIndex()->type(), "in-memory");
  EXPECT_EQ(retriever->queryIndex()->type(), "in-memory");
  EXPECT_EQ(retriever->queryToDocs().type(), "in-memory");
  EXPECT_EQ(retriever->size(), 3U);
  EXPECT_EQ(retriever->nextQueryId(), 10U);
  // The 0.5 is the lambda stored in the stream. The helper's default minimum of 20 documents
  // equals the value passed to olderLayout above.
  EXPECT_EQ(retriever->query("tart4", 3, false), expectedMix(*retriever, "tart4", 3, 0.5));
  EXPECT_EQ(idsOf(retriever->query("tart4", 3, false)), (std::vector<DocId>{2}));
}

TEST(FinetunableRetrieverStreamTest, AHugeStoredMinTopDocsAllocatesNothingForIt) {
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  }
  // This is 4294967294, which still fits in 32 bits. Reserving even 8 bytes for each would take
  // about 32 GiB, far beyond the 64 MiB allowed below.
  auto bytes = olderLayout((uint64_t(1) << 32) - 2);
  // Loading happens outside the limit; only the query has to fit within it.
  auto retriever = FinetunableRetriever::loadFromStream(bytes);
  EXPECT_TRUE(testing::runsWithinMemory(64 << 20, [&] {
    EXPECT_EQ(idsOf(retriever->query("apple tart4", 3, false)), (std::vector<DocId>{2, 1}));
  }));
}

TEST(FinetunableRetrieverTrainFromTest, SharesTheIndex) {
  IndexConfig config;
  // The tokenizer is deliberately not the default one, so that the check of the query index below
  // can tell whether it was copied from the document index.
  config.tokenizer = WordKGrams::make(3, true, true, false, true);
  auto index = std::make_shared<InvertedIndex>(config);
  index->index({1, 2}, {"apple pie", "pear"});
  auto retriever = FinetunableRetriever::trainFrom(index);
  EXPECT_EQ(retriever->docIndex(), index);
  EXPECT_EQ(retriever->size(), 2U);
  // The document is added through the original pointer and must show up in the retriever, which
  // holds the same index and not a copy.
  index->index({3}, {"plum"});
  EXPECT_EQ(retriever->size(), 3U);
  EXPECT_EQ(retriever->query("plum", 1, false), index->query("plum", 1, false));
  EXPECT_EQ(idsOf(retriever->query("plum", 1, false)), (std::vector<DocId>{3}));

  // Casting to a reference throws if the query index is not an InvertedIndex, so this line checks
  // its type as well. Stored queries get the default tokenizer, whatever the document index uses.
  const auto& query_index = dynamic_cast<const InvertedIndex&>(*retriever->queryIndex());
  EXPECT_NE(dynamic_cast<const DefaultTokenizer*>(query_index.tokenizer().get()), nullptr);
  EXPECT_THROW(FinetunableRetriever::trainFrom(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace kestrin::search
