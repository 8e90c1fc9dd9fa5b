/*
 * Checks how a retriever made of several shards spreads documents, merges results, refuses bad
 * input and comes back from its folder. Documents go to the last shard until it holds shard_size
 * of them, then to a new one; a query takes the best results of each shard and merges them. The
 * parameterized tests run with in-memory and with on-disk shards and branch where the two kinds
 * behave differently. The remaining tests deal with folders, read-only opens and metadata, and
 * close one retriever before another opens the same folder for writing.
 */
#include "search/sharded/ShardedRetriever.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"
#include "search/FolderContents.h"
#include "search/ResultChecks.h"
#include "search/TempDirectory.h"
#include "search/sharded/OnDiskFactory.h"
#include "search/storage/SavedRetriever.h"
#include "search/tokenizers/DefaultTokenizer.h"

namespace kestrin::search {
namespace {

namespace fs = std::filesystem;
using Results = std::vector<DocScore>;

IndexConfig configOf(uint64_t shard_size) {
  IndexConfig config;
  config.tokenizer = DefaultTokenizer::make(false, true);
  config.shard_size = shard_size;
  return config;
}

std::vector<DocId> idsFrom(DocId first, size_t n) {
  std::vector<DocId> ids(n);
  for (size_t i = 0; i < n; i++) {
    ids[i] = first + i;
  }
  return ids;
}

std::vector<std::string> docsFor(const std::vector<DocId>& ids) {
  std::vector<std::string> docs;
  for (DocId id : ids) {
    // Id 7 gives "d7 w1 w3 common" and id 1 gives "d1 w1 w1 common". The d word finds one
    // document, the w words occur in several shards, and every text has four words.
    docs.push_back("d" + std::to_string(id) + " w" + std::to_string(id % 3) + " w" +
                   std::to_string(id % 4) + " common");
  }
  return docs;
}

// Passes the whole range in one call, so the retriever itself must split it where a shard fills
// up.
void indexRange(Retriever& retriever, DocId first, size_t n) {
  auto ids = idsFrom(first, n);
  retriever.index(ids, docsFor(ids));
}

std::vector<uint64_t> shardSizes(const ShardedRetriever& retriever) {
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < retriever.numShards(); i++) {
    sizes.push_back(retriever.shard(i)->size());
  }
  return sizes;
}

std::vector<float> scoresOf(const Results& results) {
  std::vector<float> scores;
  for (const auto& [doc, score] : results) {
    scores.push_back(score);
  }
  return scores;
}

// The best k of every shard's own results, as the merge must give them.
std::vector<float> mergedScores(const ShardedRetriever& retriever, const std::string& query,
                                uint32_t k) {
  std::vector<float> scores;
  for (size_t i = 0; i < retriever.numShards(); i++) {
    // Asking each shard for k is enough: a result among the best k overall is also among the best
    // k of its own shard.
    auto shard_scores = scoresOf(retriever.shard(i)->query(query, k, false));
    scores.insert(scores.end(), shard_scores.begin(), shard_scores.end());
  }
  std::sort(scores.begin(), scores.end(), std::greater<>());
  // Shards may together hold fewer than k matches, and a plain resize to k would then add zeros.
  scores.resize(std::min<size_t>(scores.size(), k));
  return scores;
}

const std::vector<std::string> kQueries = {"w1", "w2 common", "d3 w0", "d8 d9 w3"};

// Every case runs with in-memory shards and with on-disk ones.
class ShardedRetrieverTest : public ::testing::TestWithParam<bool> {
 protected:
  bool onDisk() const { return GetParam(); }

  // Without a path the shards live in memory; with one they are stored below it. A second
  // retriever in the same test needs another name, or it would reopen the first one's folder.
  std::shared_ptr<ShardedRetriever> make(uint64_t shard_size, const std::string& name = "index") {
    std::optional<std::string> path;
    if (onDisk()) {
      path = _dir.path(name);
    }
    return std::make_shared<ShardedRetriever>(configOf(shard_size), path);
  }

  testing::TempDirectory _dir;
};

TEST_P(ShardedRetrieverTest, FillsShardsInOrder) {
  auto retriever = make(3);
  EXPECT_EQ(retriever->type(), "sharded-retriever");
  indexRange(*retriever, 1, 7);
  EXPECT_EQ(shardSizes(*retriever), (std::vector<uint64_t>{3, 3, 1}));
  // The last shard holds one document and takes both new ones before any shard is added.
  indexRange(*retriever, 8, 2);
  EXPECT_EQ(shardSizes(*retriever), (std::vector<uint64_t>{3, 3, 3}));
  EXPECT_EQ(retriever->size(), 9U);
  if (onDisk()) {
    for (const std::string shard : {"shard_0", "shard_1", "shard_2"}) {
      EXPECT_TRUE(fs::is_directory(_dir.path("index") + "/" + shard)) << shard;
    }
    // A full shard does not create its successor in advance.
    EXPECT_FALSE(fs::exists(_dir.path("index") + "/shard_3"));
  }

  auto exact = make(3, "exact");
  // Three documents fill one shard exactly and leave it the only one; the fourth document creates
  // the second.
  indexRange(*exact, 1, 3);
  EXPECT_EQ(exact->numShards(), 1U);
  indexRange(*exact, 4, 1);
  EXPECT_EQ(shardSizes(*exact), (std::vector<uint64_t>{3, 1}));
}

TEST_P(ShardedRetrieverTest, RemoveTakesDocumentsFromTheirShards) {
  auto retriever = make(3);
  indexRange(*retriever, 1, 7);
  // Ids 2, 5 and 7 lie in three different shards, and the repeated 5 counts once. The last shard
  // stays in place although it is now empty.
  retriever->remove({2, 5, 7, 5});
  EXPECT_EQ(shardSizes(*retriever), (std::vector<uint64_t>{2, 2, 0}));
  EXPECT_TRUE(retriever->contains(1));
  EXPECT_FALSE(retriever->contains(5));
  for (const std::string query : {"d2", "d5 d7", "common"}) {
    for (const auto& [doc, score] : retriever->query(query, 10, false)) {
      EXPECT_TRUE(doc != 2 && doc != 5 && doc != 7) << query << " " << doc;
    }
  }
}

// An on-disk index refuses an id it does not hold, so on-disk shards refuse
// one that no shard holds, before any shard removes; in-memory shards
// ignore it.
TEST_P(ShardedRetrieverTest, RemovingAnIdNoShardHolds) {
  auto retriever = make(3);
  indexRange(*retriever, 1, 7);
  // Each list mixes held ids with 99, once after a held id and once before, so the result cannot
  // depend on where the unknown id stands.
  for (const std::vector<DocId>& ids : std::vector<std::vector<DocId>>{{2, 99}, {99, 5, 7}}) {
    const auto sizes = shardSizes(*retriever);
    if (onDisk()) {
      testing::expectError<std::runtime_error>([&] { retriever->remove(ids); },
                                               "document length corrupted");
      EXPECT_EQ(shardSizes(*retriever), sizes);
    } else {
      retriever->remove(ids);
    }
  }
  const bool removed = !onDisk();
  // In memory both calls take effect and remove 2, 5 and 7; on disk neither removes anything.
  const std::vector<uint64_t> sizes =
      removed ? std::vector<uint64_t>{2, 2, 0} : std::vector<uint64_t>{3, 3, 1};
  EXPECT_EQ(shardSizes(*retriever), sizes);
  for (DocId id : {2, 5, 7}) {
    EXPECT_EQ(retriever->contains(id), !removed) << id;
    EXPECT_EQ(testing::byId(retriever->query("d" + std::to_string(id), 5, false)).count(id),
              removed ? 0U : 1U)
        << id;
  }
}

TEST_P(ShardedRetrieverTest, QueriesOneShardOrMergeSeveral) {
  auto single = make(10, "single");
  indexRange(*single, 1, 6);
  ASSERT_EQ(single->numShards(), 1U);
  for (const auto& query : kQueries) {
    // With one shard the results must equal the shard's own exactly, order included.
    EXPECT_EQ(single->query(query, 4, true), single->shard(0)->query(query, 4, true)) << query;
    EXPECT_EQ(single->rank(query, {1, 2, 5}, 4, false),
              single->shard(0)->rank(query, {1, 2, 5}, 4, false));
  }

  auto sharded = make(3);
  indexRange(*sharded, 1, 11);
  ASSERT_EQ(sharded->numShards(), 4U);
  for (const auto& query : kQueries) {
    Results serial = sharded->query(query, 5, false);
    // The parallel flag may change how the shards are visited but not the order of the merged
    // results.
    EXPECT_EQ(sharded->query(query, 5, true), serial) << query;
    // Scores alone are compared, because the order of equal scores depends on the merge and has
    // its own test below.
    EXPECT_EQ(scoresOf(serial), mergedScores(*sharded, query, 5)) << query;
    // Shards hold ids 1-3, 4-6, 7-9 and 10-11, so the third shard has no candidate and must add
    // nothing.
    std::unordered_set<DocId> candidates = {1, 4, 6, 10};
    Results ranked = sharded->rank(query, candidates, 10, true);
    EXPECT_EQ(sharded->rank(query, candidates, 10, false), ranked);
    for (const auto& [doc, score] : ranked) {
      EXPECT_TRUE(candidates.contains(doc)) << doc;
    }
    EXPECT_TRUE(sharded->query(query, 0, true).empty());
  }
}

// Keeps the order of the results, which is what the test below is about.
std::vector<DocId> idsOf(const Results& results) {
  std::vector<DocId> ids;
  for (const auto& [doc, score] : results) {
    ids.push_back(doc);
  }
  return ids;
}

// Equal scores come out of the merge in the order the reference platform's
// heap operations give; each shard lists its two documents as 1 0, 3 2 and
// 5 4.
TEST_P(ShardedRetrieverTest, TheMergeOrdersEqualScoresAsTheReferenceHeap) {
  auto retriever = make(2);
  std::vector<DocId> ids = idsFrom(0, 6);
  retriever->index(ids, std::vector<std::string>(ids.size(), "apple"));
  ASSERT_EQ(retriever->numShards(), 3U);
  std::unordered_set<DocId> all(ids.begin(), ids.end());
  // The order for a small k is not the start of the order for a large one: k = 10 begins 3 5 4,
  // while k = 3 gives 3 0 1. Each k therefore needs its own expected list.
  for (const auto& [k, expected] : std::vector<std::pair<uint32_t, std::vector<DocId>>>{
           {10, {3, 5, 4, 2, 0, 1}}, {4, {3, 2, 0, 1}}, {3, {3, 0, 1}}}) {
    for (bool parallelize : {false, true}) {
      EXPECT_EQ(idsOf(retriever->query("apple", k, parallelize)), expected) << k;
      EXPECT_EQ(idsOf(retriever->rank("apple", all, k, parallelize)), expected) << k;
    }
  }
}

TEST_P(ShardedRetrieverTest, UpdatesReachEveryShard) {
  auto updated = make(3);
  indexRange(*updated, 1, 7);
  // Ids 1, 4 and 7 lie in the first, second and third shard. No shard holds 99, and it is skipped.
  updated->update({1, 4, 7, 99}, {"extra", "extra extra", "extra w1", "ghost"});

  // Uses the same shard size, so each document lands in the same shard. That matters because a
  // document's score is the one its own shard gives it.
  auto direct = make(3, "direct");
  auto ids = idsFrom(1, 7);
  auto docs = docsFor(ids);
  // Positions 0, 3 and 6 are the ids 1, 4 and 7, given here the text they have after the update.
  docs[0] += " extra";
  docs[3] += " extra extra";
  docs[6] += " extra w1";
  direct->index(ids, docs);

  EXPECT_EQ(updated->size(), 7U);
  EXPECT_TRUE(updated->query("ghost", 5, false).empty());
  for (const std::string query : {"extra", "w1 extra", "common"}) {
    testing::expectSameScores(updated->query(query, 10, false), direct->query(query, 10, false),
                              1e-5, query);
  }
}

TEST_P(ShardedRetrieverTest, SaveAndLoad) {
  auto retriever = make(3);
  indexRange(*retriever, 1, 8);
  std::string saved = _dir.path("saved");
  // In-memory shards are saved as files into a folder that must already exist, whereas on-disk
  // shards are saved without the folder being made first.
  if (!onDisk()) {
    fs::create_directories(saved);
  }
  retriever->save(saved);
  EXPECT_TRUE(fs::exists(saved + "/metadata"));
  EXPECT_EQ(fs::is_directory(saved + "/shard_0"), onDisk());

  auto loaded = ShardedRetriever::load(saved, false);
  EXPECT_EQ(shardSizes(*loaded), shardSizes(*retriever));
  for (const auto& query : kQueries) {
    EXPECT_EQ(testing::byId(loaded->query(query, 10, false)),
              testing::byId(retriever->query(query, 10, false)))
        << query;
  }
  // The loaded copy holds 3, 3 and 2 documents, so the two new ones fill the third shard and open
  // a fourth.
  indexRange(*loaded, 20, 2);
  EXPECT_EQ(shardSizes(*loaded), (std::vector<uint64_t>{3, 3, 3, 1}));
  // Closes the shards before their files are deleted.
  loaded.reset();

  fs::remove_all(saved + "/shard_1");
  // Loading counts up from shard_0 and stops at the first gap, so shard_2 is left out although it
  // is still in the folder.
  EXPECT_EQ(ShardedRetriever::load(saved, false)->numShards(), 1U);
  fs::remove_all(saved + "/shard_0");
  testing::expectError<std::invalid_argument>([&] { ShardedRetriever::load(saved, false); },
                                              "No shards found, db is in invalid state.");
}

TEST_P(ShardedRetrieverTest, AShardFailureKeepsTheEarlierChunks) {
  auto retriever = make(3);
  indexRange(*retriever, 1, 3);
  std::vector<DocId> ids = {4, 5, 6, 7, 7};
  // The first shard is full, so 4, 5 and 6 go to a second and 7 and 7 to a third. The repeat lies
  // within one chunk and is refused by the shard that receives it, after the second shard was
  // filled and the third created; hence 3, 3, 0.
  EXPECT_THROW(retriever->index(ids, docsFor(ids)), std::runtime_error);
  EXPECT_EQ(shardSizes(*retriever), (std::vector<uint64_t>{3, 3, 0}));
  testing::expectError<std::invalid_argument>(
      [&] {
        retriever->index({1, 2}, {"x"});
      },
      "Number of ids must match the number of docs in index.");
  testing::expectError<std::invalid_argument>(
      [&] { make(0, "zero"); }, "Invalid parameter: shard_size must be greater than 0.");
}

TEST_P(ShardedRetrieverTest, AnIdHeldByAnyShardIsRefusedBeforeAnyShardChanges) {
  auto retriever = make(3);
  // Ids 0 to 2 fill the first shard and id 3 starts the second, which leaves two free places.
  indexRange(*retriever, 0, 4);
  // The message comes from the kind of index used for the shards, and the two kinds word it
  // differently.
  const std::string held = GetParam() ? " is already indexed." : " is already in InvertedIndex.";
  struct Case {
    std::vector<DocId> ids;
    DocId refused;
  };
  for (const auto& [ids, refused] : std::vector<Case>{
           {{0}, 0},                      // held by the first, full shard
           {{9, 3}, 3},                   // held by the last shard
           {{10, 11, 12, 10}, 10},        // repeated in the next shard's chunk
           {{13, 14, 15, 16, 17, 1}, 1},  // a later chunk's id, held by shard 0
       }) {
    // The first case refuses at once, the later ones after acceptable ids. In {10, 11, 12, 10} the
    // first two would complete the second shard and the rest would open a third, yet nothing may
    // be stored.
    const auto sizes = shardSizes(*retriever);
    testing::expectError<std::runtime_error>([&] { retriever->index(ids, docsFor(ids)); },
                                             "Document with id " + std::to_string(refused) + held);
    EXPECT_EQ(shardSizes(*retriever), sizes);
  }
  EXPECT_EQ(shardSizes(*retriever), (std::vector<uint64_t>{3, 1}));
  EXPECT_EQ(retriever->size(), 4U);
  EXPECT_EQ(retriever->query("d0", 10, false).size(), 1U);
  EXPECT_EQ(retriever->query("d10", 10, false).size(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Shards, ShardedRetrieverTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnDisk" : "InMemory"; });

class ShardedRetrieverFilesTest : public ::testing::Test {
 protected:
  testing::TempDirectory _dir;
};

TEST_F(ShardedRetrieverFilesTest, OnDiskModes) {
  std::string path = _dir.path("index");
  {
    ShardedRetriever retriever(configOf(3), path);
    // Six documents fill two shards exactly, so any further document needs a new shard.
    indexRange(retriever, 1, 6);
  }
  {
    auto read_only = ShardedRetriever::load(path, true);
    EXPECT_EQ(read_only->size(), 6U);
    EXPECT_FALSE(read_only->query("w1", 3, false).empty());
    // No shard holds 99, yet the error is about the mode, so the mode is checked before the id.
    testing::expectError<std::invalid_argument>(
        [&] { read_only->remove({99}); }, "This operation is not supported in read only mode");
    // Both shards are full. The refusal comes from creating a third one, with a message of its
    // own, and not from a shard.
    testing::expectError<std::invalid_argument>([&] { indexRange(*read_only, 7, 1); },
                                                "Cannot create new shards in read only mode.");
  }
  auto writable = ShardedRetriever::load(path, false);
  indexRange(*writable, 7, 4);
  EXPECT_EQ(shardSizes(*writable), (std::vector<uint64_t>{3, 3, 3, 1}));
  EXPECT_TRUE(fs::is_directory(path + "/shard_3"));
}

// Read-only shards refuse every write as a lone read-only index does, held
// ids and empty lists included; a full last shard asks for a new one, which
// the factory refuses.
TEST_F(ShardedRetrieverFilesTest, ReadOnlyShardsRefuseWritesBeforeLookingAtIds) {
  std::string path = _dir.path("index");
  {
    ShardedRetriever retriever(configOf(3), path);
    // Seven documents leave room in the last shard, so the writes below reach a shard and need no
    // new one.
    indexRange(retriever, 1, 7);
  }
  const std::string read_only = "This operation is not supported in read only mode";
  {
    auto retriever = ShardedRetriever::load(path, true);
    // Held by the first shard, held by the last, new, and mixed: the held ids must not bring up
    // the message about an indexed document.
    for (const auto& ids : std::vector<std::vector<DocId>>{{1}, {7}, {8}, {8, 1}}) {
      testing::expectError<std::invalid_argument>([&] { retriever->index(ids, docsFor(ids)); },
                                                  read_only);
    }
    for (const auto& ids : std::vector<std::vector<DocId>>{{}, {1}, {7}, {99}}) {
      testing::expectError<std::invalid_argument>([&] { retriever->remove(ids); }, read_only);
    }
    // Unlike an empty removal, indexing an empty batch is accepted and does nothing.
    retriever->index({}, {});
    EXPECT_EQ(shardSizes(*retriever), (std::vector<uint64_t>{3, 3, 1}));
  }
  {
    ShardedRetriever writable(configOf(3), path);
    // Two more documents fill the last shard, which turns the next write into a request for a new
    // shard.
    indexRange(writable, 8, 2);
  }
  auto full = ShardedRetriever::load(path, true);
  testing::expectError<std::invalid_argument>([&] { indexRange(*full, 1, 1); },
                                              "Cannot create new shards in read only mode.");
  EXPECT_EQ(full->size(), 9U);
}

// With its own configuration the constructor reopens every shard of its
// folder, as load does: shard 0 alone would hide the others' documents.
TEST_F(ShardedRetrieverFilesTest, TheConstructorReopensEveryShardOfItsFolder) {
  std::string path = _dir.path("live");
  {
    ShardedRetriever retriever(configOf(3), path);
    indexRange(retriever, 1, 7);
  }
  {
    ShardedRetriever reopened(configOf(3), path);
    EXPECT_EQ(shardSizes(reopened), (std::vector<uint64_t>{3, 3, 1}));
    EXPECT_EQ(testing::byId(reopened.query("d7", 5, false)).count(7), 1U);
    // Empties the third shard and takes one document from the first, leaving 2, 3 and 0.
    reopened.remove({7, 2});
    EXPECT_TRUE(reopened.query("d7", 5, false).empty());
    // New documents go to the last shard only: it takes 8, 9 and 10, and 11 opens a fourth. The
    // free place in the first shard is not filled again.
    indexRange(reopened, 8, 4);
    EXPECT_EQ(shardSizes(reopened), (std::vector<uint64_t>{2, 3, 3, 1}));
  }
  auto loaded = ShardedRetriever::load(path, false);
  EXPECT_EQ(shardSizes(*loaded), (std::vector<uint64_t>{2, 3, 3, 1}));
  EXPECT_EQ(testing::byId(loaded->query("d11", 5, false)).count(11), 1U);
}

// The on-disk index keeps no shard size, so any reopens a shard.
TEST_F(ShardedRetrieverFilesTest, TheOnDiskFactoryReopensAShardUnderAnyShardSize) {
  std::string path = _dir.path("shards");
  OnDiskFactory factory(path, /* read_only= */ false);
  // The shard is a temporary and closes with the statement, so the next create can open the same
  // folder for writing.
  indexRange(*factory.create(configOf(3), 0), 1, 2);
  EXPECT_EQ(factory.create(configOf(4), 0)->size(), 2U);
  EXPECT_EQ(factory.create(configOf(3), 0)->size(), 2U);
}

// Reopened with another shard size, the stored shards keep their documents
// and new documents fill shards of the new size.
TEST_F(ShardedRetrieverFilesTest, ReopeningTakesANewShardSize) {
  std::string path = _dir.path("shards");
  {
    ShardedRetriever first(configOf(3), path);
    indexRange(first, 1, 4);
  }
  ShardedRetriever reopened(configOf(2), path);
  EXPECT_EQ(shardSizes(reopened), (std::vector<uint64_t>{3, 1}));
  indexRange(reopened, 5, 3);
  // The last shard held one document and takes one more to reach the new size of 2; the other two
  // fill a third shard. The first keeps its 3 documents although that exceeds the new size.
  EXPECT_EQ(shardSizes(reopened), (std::vector<uint64_t>{3, 2, 2}));
  EXPECT_EQ(readMetadata(path)->getAs<uint64_t>("shard_size"), 2U);
  // A read-only open takes no writer lock, so it works while the reopened retriever is still in
  // scope.
  EXPECT_EQ(testing::byId(ShardedRetriever::load(path, true)->query("d2", 5, false)).count(2), 1U);
}

void writeMetadata(const std::string& path, const std::string& type, uint64_t shard_size) {
  auto metadata = ar::Map::make();
  metadata->set("type", ar::str(type));
  // The configuration always says 3, while the separate shard_size entry carries the value under
  // test.
  metadata->set("config", configOf(3).toArchive());
  metadata->set("shard_size", ar::u64(shard_size));
  // Qualified, because the function of the same name in this unnamed namespace hides the one from
  // search.
  search::writeMetadata(path, metadata);
}

TEST_F(ShardedRetrieverFilesTest, MetadataErrors) {
  std::string path = _dir.path("index");
  {
    ShardedRetriever retriever(configOf(3), path);
    indexRange(retriever, 1, 4);
  }
  writeMetadata(path, "x", 3);
  testing::expectError<std::invalid_argument>([&] { ShardedRetriever::load(path, false); },
                                              "Invalid factory type: 'x'.");
  // A shard size of 0 is refused on loading just as it is in the constructor.
  writeMetadata(path, "on-disk", 0);
  EXPECT_THROW(ShardedRetriever::load(path, false), std::invalid_argument);
  // Valid metadata makes all four documents available again, so the failed loads left the shards
  // untouched.
  writeMetadata(path, "on-disk", 3);
  EXPECT_EQ(ShardedRetriever::load(path, false)->size(), 4U);

  testing::expectError<std::runtime_error>(
      [&] { ShardedRetriever::load(_dir.path("missing"), false); },
      "Unable to open input file '" + _dir.path("missing") + "/metadata'");

  ShardedRetriever in_memory(configOf(3));
  indexRange(in_memory, 1, 2);
  // The failed load above did not create this folder, and saving in-memory shards does not create
  // it either. The error names shard_0, so the shards are written before the metadata.
  std::string missing = _dir.path("missing");
  testing::expectError<std::runtime_error>([&] { in_memory.save(missing); },
                                           "Unable to open output file '" + missing + "/shard_0'");
}

}  // namespace
}  // namespace kestrin::search
