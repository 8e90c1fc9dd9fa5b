/*
 * Compares a RocksDB-backed index with an in-memory index given the same documents, reads its
 * stored bytes straight from the database, and checks the errors raised for bad input and damaged
 * data. Most tests build an index in the fixture's temporary directory, query or change it, then
 * open it again to see what was really stored. RocksDB grants one writable open of a database at a
 * time, so the order of closing matters: a test resets its index, or lets a temporary die, before
 * it opens a RawStore or another writer on that path.
 */
#include "search/on_disk/OnDiskIndex.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/perf_context.h>
#include <rocksdb/perf_level.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"
#include "dataset/TokenHashing.h"
#include "search/FixedCorpus.h"
#include "search/FolderContents.h"
#include "search/InvertedIndex.h"
#include "search/RawStore.h"
#include "search/ResultChecks.h"
#include "search/TempDirectory.h"
#include "search/on_disk/IncrementCounter.h"
#include "search/on_disk/StoredBytes.h"
#include "search/storage/SavedRetriever.h"
#include "search/tokenizers/WordKGrams.h"
#include "utils/ParallelLoop.h"
#include "utils/random/Random.h"

namespace kestrin::search {
namespace {

using Results = std::vector<DocScore>;
using testing::byId;
using testing::RawStore;
using testing::TempDirectory;

// The tolerance of 1e-5 absorbs float rounding between two separately built indexes. Tests that
// read the same stored data twice compare with EXPECT_EQ instead, where a single changed bit must
// fail.
void expectSameScores(const Results& actual, const Results& expected, const std::string& what) {
  testing::expectSameScores(actual, expected, 1e-5, what);
}

// Each call makes its own tokenizer, so reopening an index with a second plainConfig() works only
// if tokenizers are compared by their settings and not by identity.
IndexConfig plainConfig() {
  IndexConfig config;
  config.tokenizer = DefaultTokenizer::make(false, true);
  return config;
}

// Opens for writing, and reopens an index the path already holds. The returned pointer keeps the
// database open, so a temporary, as in create(path)->index(...), closes it at the end of the
// statement and frees the path for the next open.
std::shared_ptr<OnDiskIndex> create(const std::string& path,
                                    const IndexConfig& config = plainConfig()) {
  return std::make_shared<OnDiskIndex>(path, config, /* read_only= */ false,
                                       /* write_metadata= */ true);
}

// The database finds a token's list by the token's hash. One token gives one hash, hence at(0). No
// tokenizer runs here, so the token must be spelled as the index's tokenizer emits it.
std::string tokenKey(const std::string& token) {
  return stored_bytes::tokenKey(dataset::hashTokens({token}).at(0));
}

// Random texts over a small vocabulary, so that tokens share documents.
std::vector<std::string> generatedDocs(size_t n_docs) {
  // The seed is fixed so that each run sees the same texts. All draws come from one generator in
  // order, so a smaller n_docs gives the beginning of what a larger one gives.
  std::mt19937 generator(11);
  std::vector<std::string> docs(n_docs);
  for (auto& doc : docs) {
    size_t n_words = random::uniformInt<size_t>(generator, 1, 9);
    for (size_t i = 0; i < n_words; i++) {
      doc += " w" + std::to_string(random::uniformInt<int>(generator, 0, 59));
    }
  }
  return docs;
}

// Besides plain words these hold a repeated token, an upper-case one, and one that no generated
// text contains, since those texts consist of "w" and a number only.
const std::vector<std::string> kQueries = {"w1",     "w2 w3",       "w5 w5 w7", "w10 w20 w30 w40",
                                           "w59 W0", "nothing w33", "w44 w44"};

class OnDiskIndexTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so names such as "index" do not clash between
  // tests. Indexes are locals of the test bodies and are closed before this directory goes.
  TempDirectory _dir;
};

TEST_F(OnDiskIndexTest, ScoresLikeTheInMemoryIndex) {
  auto on_disk = create(_dir.path("index"));
  InvertedIndex in_memory(plainConfig());
  std::vector<std::string> docs = generatedDocs(300);
  // Three batches of 100 make later calls extend token lists that earlier ones stored, instead of
  // writing each list once.
  for (size_t start = 0; start < docs.size(); start += 100) {
    std::vector<DocId> ids;
    std::vector<std::string> batch;
    for (size_t i = start; i < start + 100; i++) {
      // Document 0 gets the id 2^40 - 1 = 1099511627775, the largest accepted:
      // FailuresChangeNothing shows that 2^40 is refused. Its scores must match like those of the
      // small ids.
      ids.push_back(i == 0 ? (DocId(1) << 40) - 1 : i);
      batch.push_back(docs[i]);
    }
    on_disk->index(ids, batch);
    in_memory.index(ids, batch);
  }
  EXPECT_EQ(on_disk->size(), 300U);
  EXPECT_EQ(on_disk->type(), "on-disk");

  std::unordered_set<DocId> candidates = {3, 17, 42, 99, 150, 151, 152, 299, (DocId(1) << 40) - 1};
  for (const auto& query : kQueries) {
    // With 300 documents a k of 1000 cuts nothing off, so the comparison covers every match and
    // not just the top.
    expectSameScores(on_disk->query(query, 1000, false), in_memory.query(query, 1000, false),
                     query);
    // The on-disk side ranks with the parallel flag set and the in-memory side without it, so the
    // comparison below also shows that the flag leaves the scores alone.
    Results ranked = on_disk->rank(query, candidates, 1000, true);
    for (const auto& [doc, score] : ranked) {
      EXPECT_TRUE(candidates.contains(doc)) << doc;
    }
    expectSameScores(ranked, in_memory.rank(query, candidates, 1000, false), query);
    // A small k returns exactly k results, or all matches where there are fewer.
    EXPECT_EQ(on_disk->query(query, 3, true).size(),
              std::min<size_t>(3, on_disk->query(query, 1000, false).size()));
  }
  EXPECT_TRUE(on_disk->query("w1", 0, false).empty());
  EXPECT_TRUE(on_disk->query("unknown tokens", 5, false).empty());
  EXPECT_TRUE(on_disk->query("", 5, false).empty());
  EXPECT_TRUE(on_disk->rank("w1", {}, 5, false).empty());
}

TEST_F(OnDiskIndexTest, CutoffAndPruning) {
  auto index = create(_dir.path("index"));
  std::vector<DocId> ids;
  std::vector<std::string> docs;
  for (DocId id = 0; id < 2000; id++) {
    ids.push_back(id);
    // Token tN lands in exactly N documents: t999 in ids 0 to 998, t1000 in 0 to 999, t1001 in 0
    // to 1000. The "u" token is unique to its document.
    docs.push_back("u" + std::to_string(id) + (id < 999 ? " t999" : "") +
                   (id < 1000 ? " t1000" : "") + (id < 1001 ? " t1001" : ""));
  }
  index->index(ids, docs);
  // Here a query uses a token held by 999 documents and ignores one held by 1000.
  EXPECT_FALSE(index->query("t999", 3, false).empty());
  EXPECT_TRUE(index->query("t1000", 3, false).empty());
  EXPECT_TRUE(index->query("t1001", 3, false).empty());

  // Pruning has a limit one higher than the query's: it empties the list of t1001 but keeps that
  // of t1000, as the stored sizes below show.
  index->prune();
  // A new document may bring pruned tokens along; its other tokens must still be found.
  index->index({5000}, {"t1001 t1000 fresh"});
  // Documents 1 and 2 each gain a t1001, and document 2 a second t999.
  index->update({1, 2}, {"t1001", "t1001 t999"});
  EXPECT_TRUE(index->query("t1001", 3, false).empty());
  EXPECT_FALSE(index->query("fresh", 3, false).empty());
  // The index must let go of the database before RawStore can open it.
  index.reset();

  RawStore store(_dir.path("index"));
  // Update appends behind the flag; index merges leave the flag alone.
  std::string pruned = *store.get(RawStore::kTokenToDocs, tokenKey("t1001"));
  // A list is a 4-byte flag followed by 8 bytes per document. The prune left the flag alone,
  // indexing document 5000 added nothing, and the update appended documents 1 and 2: 4 + 8 * 2 =
  // 20 bytes.
  EXPECT_EQ(pruned.size(), 4U + 8 * 2);
  EXPECT_EQ(stored_bytes::tokenFlag(pruned), 1U);
  // The 1000 documents from the first batch and document 5000 make 1001 entries.
  EXPECT_EQ(store.get(RawStore::kTokenToDocs, tokenKey("t1000"))->size(), 4U + 8 * 1001);
  // Document 2 already held t999, so the update raised its count in place and the list still has
  // 999 entries.
  EXPECT_EQ(store.get(RawStore::kTokenToDocs, tokenKey("t999"))->size(), 4U + 8 * 999);
}

struct Snapshot {
  uint64_t size;
  std::vector<Results> results;
  // Compares ids, score bits and result order exactly, which is right for two readings of the same
  // stored data.
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const Retriever& index) {
  Snapshot taken{index.size(), {}};
  // "new" is the word that the refused batches carry, so a batch applied in part would show up
  // under it, while the other words watch the documents stored before.
  for (const std::string query : {"apple", "banana pie", "cherry", "new"}) {
    taken.results.push_back(index.query(query, 10, false));
  }
  return taken;
}

TEST_F(OnDiskIndexTest, FailuresChangeNothing) {
  auto index = create(_dir.path("index"));
  index->index({1, 2, 7}, {"apple pie", "banana split", "cherry tart apple"});
  Snapshot before = snapshot(*index);

  testing::expectError<std::runtime_error>(
      [&] {
        // Id 4 is acceptable and comes before the refused 7. Writing documents while still
        // checking ids would leave 4 behind, and the final snapshot would differ.
        index->index({4, 7}, {"new", "new"});
      },
      "Document with id 7 is already indexed.");
  testing::expectError<std::runtime_error>(
      [&] {
        // Id 9 is not stored yet; the repeat inside the batch alone causes the refusal, with the
        // same message as for a stored id.
        index->index({4, 9, 9}, {"new", "new", "new"});
      },
      "Document with id 9 is already indexed.");
  testing::expectError<std::runtime_error>(
      [&] {
        // Document 1 exists and 99 does not, so the whole call must fail with document 1 still in
        // place.
        index->remove({1, 99});
      },
      "document length corrupted");
  testing::expectError<std::invalid_argument>(
      [&] {
        index->index({4}, {"new", "new"});
      },
      "Number of ids must match the number of docs in index.");
  testing::expectError<std::invalid_argument>(
      [&] {
        index->update({4, 5}, {"new"});
      },
      "Number of ids must match the number of docs in index.");
  // 2^40 is the first id out of range. It too follows a valid id, so the range must be checked
  // before anything is written.
  EXPECT_THROW(index->index({4, DocId(1) << 40}, {"new", "new"}), std::invalid_argument);

  EXPECT_EQ(snapshot(*index), before);
  // An empty list is accepted and changes nothing.
  index->remove({});
  EXPECT_EQ(snapshot(*index), before);
}

TEST_F(OnDiskIndexTest, UpdateAndRemove) {
  auto index = create(_dir.path("index"));
  InvertedIndex expected(plainConfig());
  index->index({1, 2, 3, 4}, {"apple pie", "banana split", "cherry tart", "lone"});
  // This index receives at once the texts that the on-disk documents have after their update, so
  // both must then score alike.
  expected.index({1, 2, 3, 4},
                 {"apple pie extra extra", "banana split", "cherry tart tart tart", "lone"});

  // Queries first, so that the lengths the changes make are ones already read.
  for (const std::string query : {"apple", "banana", "cherry", "lone"}) {
    index->query(query, 10, false);
  }
  // The unknown id 999 is skipped without an error, and the repeated id 3 applies both times:
  // "cherry tart" becomes "cherry tart tart tart".
  index->update({1, 999, 3, 3}, {"extra extra", "ghost", "tart", "tart"});
  EXPECT_EQ(index->size(), 4U);
  EXPECT_TRUE(index->query("ghost", 5, false).empty());
  for (const std::string query : {"extra", "apple", "banana cherry", "tart"}) {
    expectSameScores(index->query(query, 10, false), expected.query(query, 10, false), query);
  }

  // Document 4 is named twice but must be subtracted once, or the size and the total length would
  // come out too low.
  index->remove({4, 2, 4});
  expected.remove({4, 2});
  EXPECT_EQ(index->size(), 2U);
  for (const std::string query : {"extra", "apple banana", "lone cherry"}) {
    expectSameScores(index->query(query, 10, false), expected.query(query, 10, false), query);
  }
  // A removed id can be used again. Nothing of the former "banana split" may add to the counts of
  // the new text.
  index->index({2}, {"banana banana split split split"});
  expected.index({2}, {"banana banana split split split"});
  expectSameScores(index->query("banana", 10, false), expected.query("banana", 10, false),
                   "banana indexed again");
  index->remove({2});
  expected.remove({2});
  index.reset();

  RawStore store(_dir.path("index"));
  // Removing the last document of a token keeps the key with just its 4-byte flag, here zero.
  EXPECT_EQ(store.get(RawStore::kTokenToDocs, tokenKey("lone")), stored_bytes::encode<uint32_t>(0));
  EXPECT_FALSE(store.get(RawStore::kCounters, stored_bytes::docKey(2)).has_value());
  EXPECT_EQ(store.get(RawStore::kCounters, "n_docs"), stored_bytes::encode<int64_t>(2));
  // Documents 1 and 3 remain, "apple pie extra extra" and "cherry tart tart tart", with 4 + 4 = 8
  // tokens.
  EXPECT_EQ(store.get(RawStore::kCounters, "sum_doc_lens"), stored_bytes::encode<int64_t>(8));
}

TEST_F(OnDiskIndexTest, ModesAndPaths) {
  std::string path = _dir.path("index");
  create(path)->index({1, 2}, {"apple pie", "banana split"});
  // The loaded index is a temporary and closes with this statement; only its results are kept.
  Snapshot written = snapshot(*OnDiskIndex::load(path, false));

  auto read_only = OnDiskIndex::load(path, true);
  EXPECT_EQ(snapshot(*read_only), written);
  for (const auto& write : std::vector<std::function<void()>>{
           [&] { read_only->index({3}, {"x"}); },
           [&] { read_only->update({1}, {"x"}); },
           [&] { read_only->remove({1}); },
       }) {
    testing::expectError<std::invalid_argument>(
        write, "This operation is not supported in read only mode");
  }
  try {
    // prune fails with another error type than the three writes above. The message ends in the
    // name of a storage step, so the refusal comes from the database write and not from the check
    // of the mode.
    read_only->prune();
    ADD_FAILURE() << "prune wrote to a read-only database";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(std::string(error.what()).ends_with("write batch")) << error.what();
  }
  read_only.reset();

  std::string file = _dir.path("file");
  // The temporary stream closes at the end of the statement, so the file is on disk when create
  // looks at the path.
  std::ofstream(file) << "x";
  testing::expectError<std::invalid_argument>(
      [&] { create(file); }, "Invalid save_path='" + file +
                                 "'. It must be a directory or not exist and cannot be a file.");
  // Loading never starts a new index: a folder without metadata is an error, even if it is empty.
  std::filesystem::create_directories(_dir.path("empty"));
  testing::expectError<std::runtime_error>(
      [&] { OnDiskIndex::load(_dir.path("empty"), false); },
      "Unable to open input file '" + _dir.path("empty") + "/metadata'");

  std::vector<std::string> families;
  ASSERT_TRUE(rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path, &families).ok());
  // Sorted so that the check does not depend on the order in which RocksDB lists the families.
  std::sort(families.begin(), families.end());
  EXPECT_EQ(families, (std::vector<std::string>{"counters", "default", "token_to_docs"}));
}

// Starts from plainConfig, so a case differs from the stored configuration only in what the
// callback sets.
IndexConfig changed(const std::function<void(IndexConfig&)>& change) {
  IndexConfig config = plainConfig();
  change(config);
  return config;
}

// Reads the metadata file alone and opens no database, so it shows what the last writable open
// recorded.
IndexConfig storedConfigOf(const std::string& path) {
  return IndexConfig::fromArchive(*readMetadata(path)->get("config"));
}

// Stored documents are found through their tokens: another tokenizer is
// refused, any other setting is taken, with the documents kept.
TEST_F(OnDiskIndexTest, AnExistingIndexReopensUnderAnyConfigurationOfItsTokenizer) {
  std::string path = _dir.path("index");
  create(path)->index({1, 2}, {"dogs bark", "cats purr"});
  const Results found = OnDiskIndex::load(path, false)->query("dogs", 5, false);
  ASSERT_EQ(found.size(), 1U);
  // Taken once the load above has closed, because a writable RocksDB open changes files itself.
  // For the folder to stay equal, a refused create must stop before it opens the database.
  const auto stored = testing::folderContents(path);

  const std::string refusal = "The directory '" + path +
                              "' already holds an on-disk index with another configuration; open "
                              "it with OnDiskIndex.load, or choose a new directory.";
  for (const auto& [what, other] : std::vector<std::pair<std::string, IndexConfig>>{
           {"stemming tokenizer", IndexConfig()},
           {"word k-grams", changed([](IndexConfig& config) {
              config.tokenizer = WordKGrams::make(4, true, true, false, true);
            })},
       }) {
    testing::expectError<std::invalid_argument>([&] { create(path, other); }, refusal);
    EXPECT_EQ(testing::folderContents(path), stored) << what;
  }
  EXPECT_EQ(OnDiskIndex::load(path, false)->query("dogs", 5, false), found);

  // Ids 1 and 2 are stored, so next - 1 is the size each reopening must find: 2, then 3, then 4.
  DocId next = 3;
  for (const auto& [what, other] : std::vector<std::pair<std::string, IndexConfig>>{
           {"shard size", changed([](IndexConfig& config) { config.shard_size = 5; })},
           {"k1", changed([](IndexConfig& config) { config.k1 = 2.5F; })},
           {"the same settings in a tokenizer object of their own", plainConfig()},
       }) {
    auto reopened = create(path, other);
    EXPECT_EQ(reopened->size(), next - 1) << what;
    EXPECT_EQ(testing::byId(reopened->query("dogs", 5, false)).count(1), 1U) << what;
    reopened->index({next}, {"dogs again"});
    next++;
    reopened.reset();
    // Opening with an accepted configuration also replaces the stored one.
    EXPECT_TRUE(sameConfig(storedConfigOf(path), other)) << what;
  }
  EXPECT_EQ(OnDiskIndex::load(path, false)->size(), 5U);
}

TEST_F(OnDiskIndexTest, UnreadableMetadataIsNeverReplaced) {
  std::string path = _dir.path("index");
  create(path)->index({1}, {"dogs bark"});
  auto no_config = ar::Map::make();
  // These bytes parse as an archive but lack the key "config", so the failure comes after parsing,
  // unlike that of the junk and empty cases.
  no_config->set("settings", plainConfig().toArchive());
  std::ostringstream no_config_bytes;
  ar::serialize(no_config, no_config_bytes);

  for (const auto& [what, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"junk", "junk"},
           {"empty", ""},
           {"no config", no_config_bytes.str()},
       }) {
    // Truncation makes each case replace the one before it. The stream is a temporary, so the
    // bytes are written out before the folder is read.
    std::ofstream(path + "/metadata", std::ios::binary | std::ios::trunc) << bytes;
    const auto damaged = testing::folderContents(path);
    // The cases fail at different stages with different errors; what matters is that create throws
    // and leaves the folder as it was.
    EXPECT_ANY_THROW(create(path)) << what;
    EXPECT_EQ(testing::folderContents(path), damaged) << what;
  }

  std::filesystem::remove(path + "/metadata");
  std::filesystem::create_directory(path + "/metadata");
  const auto damaged = testing::folderContents(path);
  // A directory opens as a file and fails at its first read.
  testing::expectError<std::runtime_error>(
      [&] { create(path); }, "basic_filebuf::underflow error reading the file: Is a directory");
  EXPECT_EQ(testing::folderContents(path), damaged);
}

TEST_F(OnDiskIndexTest, StorageFailuresCarryTheStatusAndTheStep) {
  auto index = create(_dir.path("index"));
  try {
    // The first index still holds the database lock. The configuration is the same, so this create
    // passes that check and fails at the database open.
    create(_dir.path("index"));
    ADD_FAILURE() << "a second writer opened the database";
  } catch (const std::runtime_error& error) {
    std::string message = error.what();
    EXPECT_TRUE(message.starts_with("IO error: ")) << message;
    // The message is the RocksDB status text with the name of the failed step, "open database",
    // joined straight on.
    EXPECT_TRUE(message.ends_with("/index/LOCK: No locks availableopen database")) << message;
  }
}

TEST_F(OnDiskIndexTest, CorruptValues) {
  std::string path = _dir.path("index");
  create(path)->index({1, 2}, {"apple pie", "banana"});
  {
    RawStore store(path);
    // Three bytes stand where document 2's length was. Other records stay whole, so "apple", which
    // scores document 1 only, must still work below.
    store.put(RawStore::kCounters, stored_bytes::docKey(2), "abc");
  }
  auto index = OnDiskIndex::load(path, false);
  testing::expectError<std::invalid_argument>([&] { index->query("banana", 5, false); },
                                              "document length is corrupted");
  EXPECT_EQ(index->query("apple", 5, false).size(), 1U);
  index.reset();
  {
    RawStore store(path);
    // Seven bytes, one short of an int64_t. The surrounding braces close the store before the load
    // opens the database.
    store.put(RawStore::kCounters, "n_docs", "1234567");
  }
  testing::expectError<std::invalid_argument>([&] { OnDiskIndex::load(path, true)->size(); },
                                              "Value of n_docs is corrupted.");
  {
    RawStore store(path);
    // n_docs is repaired first, so that the error can only come from sum_doc_lens.
    store.put(RawStore::kCounters, "n_docs", stored_bytes::encode<int64_t>(2));
    store.put(RawStore::kCounters, "sum_doc_lens", "12");
  }
  testing::expectError<std::invalid_argument>(
      [&] { OnDiskIndex::load(path, true)->query("apple", 1, false); },
      "Value of sum_doc_lens is corrupted.");

  // Calls the merge operator directly. Both the stored value and the operand must have 8 bytes,
  // and a null stored value, a counter not yet written, does not excuse a short operand.
  IncrementCounter counter;
  std::string merged;
  rocksdb::Slice eight = "12345678", seven = "1234567";
  EXPECT_TRUE(counter.Merge("n_docs", &eight, eight, &merged, nullptr));
  EXPECT_FALSE(counter.Merge("n_docs", &eight, seven, &merged, nullptr));
  EXPECT_FALSE(counter.Merge("n_docs", &seven, eight, &merged, nullptr));
  EXPECT_FALSE(counter.Merge("n_docs", nullptr, seven, &merged, nullptr));
  std::string minus_three = stored_bytes::encode<int64_t>(-3);
  std::string five = stored_bytes::encode<int64_t>(5);
  rocksdb::Slice existing(five);
  // Operands are signed, which lets the counters go down as well: 5 + (-3) = 2. The slices only
  // point at the strings, which must outlive the call.
  ASSERT_TRUE(counter.Merge("n_docs", &existing, minus_three, &merged, nullptr));
  EXPECT_EQ(stored_bytes::decode<int64_t>(merged), 2);
}

// Docs 1 to 4, the length of 1 missing and that of 2 of the wrong size.
void indexDamaged(const std::string& path, uint64_t max_docs_to_score) {
  IndexConfig config = plainConfig();
  config.max_docs_to_score = max_docs_to_score;
  create(path, config)->index({1, 2, 3, 4}, {"apple pie", "banana pie", "cherry", "date"});
  // The index made by create was a temporary and has closed by now, so the database is free to
  // open.
  RawStore store(path);
  store.remove(RawStore::kCounters, stored_bytes::docKey(1));
  store.put(RawStore::kCounters, stored_bytes::docKey(2), "abc");
}

// A damaged length fails the queries that score its document, with the
// failure of the first damaged document admitted; one the cap turns away is
// never read. So too when a length the store cannot give at all (a failing
// merge) keeps the lengths from being listed at the open.
TEST_F(OnDiskIndexTest, DamagedLengthsFailTheQueriesThatScoreTheirDocuments) {
  indexDamaged(_dir.path("uncapped"), 10000);
  auto uncapped = OnDiskIndex::load(_dir.path("uncapped"), false);
  // "pie" is in documents 1 and 2, both damaged. The missing length of document 1 is reported, not
  // the short one of document 2.
  testing::expectError<std::runtime_error>([&] { uncapped->query("pie", 5, false); },
                                           "NotFound: get");
  // "banana" brings in document 2 before "pie" brings in document 1, so this time the short length
  // is the failure reported.
  testing::expectError<std::invalid_argument>([&] { uncapped->query("banana pie", 5, false); },
                                              "document length is corrupted");

  std::string path = _dir.path("capped");
  // With a cap of 1 a query scores a single document, and only the length of that one may be read.
  indexDamaged(path, 1);
  auto expectFailures = [&](const OnDiskIndex& index, const std::string& what) {
    for (const std::string query : {"apple", "apple pie"}) {
      testing::expectError<std::runtime_error>([&] { index.query(query, 5, false); },
                                               "NotFound: get");
      testing::expectError<std::runtime_error>(
          [&] {
            index.rank(query, {1, 2}, 5, false);
          },
          "NotFound: get");
    }
    testing::expectError<std::invalid_argument>([&] { index.query("banana pie", 5, false); },
                                                "document length is corrupted");
    // Document 4 takes the only place under the cap. Documents 1 and 2 match "pie" but are turned
    // away unread, so the query gives one result and no error.
    EXPECT_EQ(byId(index.query("date pie", 5, false)).size(), 1U) << what;
  };
  for (bool read_only : {true, false}) {
    expectFailures(*OnDiskIndex::load(path, read_only), "read only " + std::to_string(read_only));
  }
  {
    RawStore store(path);
    // RocksDB records the operand and applies it later, so this call succeeds. The three bytes
    // fail in the counter's merge when the length of document 3 is read.
    store.merge(RawStore::kCounters, stored_bytes::docKey(3), "abc");
  }
  // Read-only: a writable open's own counter merges may meet the failing one.
  auto unlisted = OnDiskIndex::load(path, true);
  expectFailures(*unlisted, "unlisted");
  try {
    // "cherry" is in document 3 alone, so this query cannot avoid the failing length.
    unlisted->query("cherry", 5, false);
    ADD_FAILURE() << "a failing merge was scored";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Corruption: ")) << error.what();
  }
}

// What a thread's RocksDB calls read while it lives: the bytes of values
// that point reads returned, and those iterators decoded.
class StoreReads {
 public:
  StoreReads() {
    // The perf level and the perf context belong to the calling thread, so reads made on other
    // threads are not counted. The tests using this class therefore query without the parallel
    // flag.
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableCount);
    rocksdb::get_perf_context()->Reset();
  }
  StoreReads(const StoreReads&) = delete;
  StoreReads& operator=(const StoreReads&) = delete;
  // Switches counting off instead of restoring an earlier level, so two of these must not overlap
  // on one thread.
  ~StoreReads() { rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable); }

  // Since the last call.
  std::pair<uint64_t, uint64_t> pointAndIteratorBytes() {
    auto* context = rocksdb::get_perf_context();
    std::pair<uint64_t, uint64_t> bytes{context->get_read_bytes, context->iter_read_bytes};
    context->Reset();
    return bytes;
  }
};

// An open reads no length, however many documents the index holds; a query
// reads the lengths of the documents it scores, the counters aside (two
// 8-byte values), each once, and none it turns away.
TEST_F(OnDiskIndexTest, AnOpenReadsNoLengthAndAQueryOnlyThoseItScores) {
  std::string path = _dir.path("index");
  IndexConfig config = plainConfig();
  config.max_docs_to_score = 3;
  std::vector<DocId> ids(500);
  std::iota(ids.begin(), ids.end(), 0);
  std::vector<std::string> docs;
  for (DocId id : ids) {
    // "common" is in all 500 documents and "even" in 250, both well above the cap of 3, so most
    // matches are turned away.
    docs.push_back("common word" + std::to_string(id) + (id % 2 == 0 ? " even" : ""));
  }
  create(path, config)->index(ids, docs);

  constexpr uint64_t kCounterBytes = 2 * sizeof(int64_t);
  for (bool read_only : {true, false}) {
    // Must exist before the load, or the reads of the open would go uncounted.
    StoreReads reads;
    auto index = OnDiskIndex::load(path, read_only);
    EXPECT_EQ(reads.pointAndIteratorBytes(), std::make_pair(uint64_t(0), uint64_t(0)));

    const Results first = index->query("common even", 500, false);
    EXPECT_EQ(first.size(), 3U);
    // Two counters and three lengths make 16 + 3 * 8 = 40 bytes. The list of "common" alone holds
    // 500 entries of 8 bytes, so token lists are evidently fetched by reads that neither figure
    // counts.
    EXPECT_EQ(reads.pointAndIteratorBytes(),
              std::make_pair(kCounterBytes + 3 * sizeof(uint64_t), uint64_t(0)));
    EXPECT_EQ(index->query("common even", 500, false), first);
    // The same lengths are needed again but come from memory; just the 16 counter bytes are read
    // anew.
    EXPECT_EQ(reads.pointAndIteratorBytes().first, kCounterBytes) << "read again";
  }
}

TEST_F(OnDiskIndexTest, SaveCopiesAConsistentSnapshot) {
  auto index = create(_dir.path("index"));
  std::vector<std::string> docs = generatedDocs(600);
  for (size_t start = 0; start < docs.size(); start += 3) {
    index->index({start, start + 1, start + 2}, {docs[start], docs[start + 1], docs[start + 2]});
    // Prunes after the batches starting at 0, 150, 300 and 450, so the copy is taken from a
    // database with a mixed history of 200 small writes and four prunes.
    if (start % 150 == 0) {
      index->prune();
    }
  }
  std::string copy = _dir.path("copy");
  index->save(copy);
  auto loaded = OnDiskIndex::load(copy, false);
  EXPECT_EQ(loaded->size(), 600U);
  for (const auto& query : kQueries) {
    EXPECT_EQ(byId(loaded->query(query, 1000, false)), byId(index->query(query, 1000, false)))
        << query;
  }
  loaded.reset();
  for (const auto& entry : std::filesystem::directory_iterator(copy)) {
    // No temporary checkpoint folder may remain inside the finished copy.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".checkpoint")) << entry.path();
  }

  // Saving onto an existing copy is refused, and the lines below show that the index still takes
  // writes and queries afterwards.
  EXPECT_ANY_THROW(index->save(copy));
  index->index({10000}, {"after"});
  EXPECT_EQ(index->query("after", 1, false).at(0).first, 10000U);

  auto read_only_copy = _dir.path("read_only_copy");
  index.reset();
  // A read-only index can be saved too. The writer was reset first, and its last document makes
  // the size 601.
  OnDiskIndex::load(_dir.path("index"), true)->save(read_only_copy);
  EXPECT_EQ(OnDiskIndex::load(read_only_copy, true)->size(), 601U);
}

// Digests recorded from the plain scoring of one point read per admitted
// document: a change of any id, score bit or order among equal scores shows
// here. A cap above every query's documents and one far below, as built and
// as loaded again.
TEST_F(OnDiskIndexTest, FixedCorpusGivesThePinnedResults) {
  for (const auto& [max_docs, digest] :
       {std::pair<uint64_t, uint64_t>{10000, 13667403093067148515ULL},
        {40, 880806013015125502ULL}}) {
    IndexConfig config = plainConfig();
    config.max_docs_to_score = max_docs;
    // Each cap has its own folder, since both indexes hold the same ids.
    std::string path = _dir.path("index" + std::to_string(max_docs));
    auto index = create(path, config);
    index->index(testing::fixedCorpusIds(), testing::fixedCorpus());
    EXPECT_EQ(testing::fixedQueriesDigest(*index), digest) << max_docs;
    index.reset();
    // The reloaded index has none of the state that indexing left in memory, so an equal digest
    // shows that the results rest on what was stored.
    EXPECT_EQ(testing::fixedQueriesDigest(*OnDiskIndex::load(path, true)), digest)
        << max_docs << " loaded";
  }
}

TEST_F(OnDiskIndexTest, ConcurrentQueriesGiveTheSerialResults) {
  auto index = create(_dir.path("index"));
  std::vector<std::string> docs = generatedDocs(200);
  std::vector<DocId> ids(docs.size());
  std::iota(ids.begin(), ids.end(), 0);
  index->index(ids, docs);
  std::vector<std::string> queries;
  for (int i = 0; i < 48; i++) {
    // The added word makes the 48 queries distinct although they cycle through seven bases: i = 47
    // gives "nothing w33 w47".
    queries.push_back(kQueries[i % kQueries.size()] + " w" + std::to_string(i));
  }
  std::vector<Results> serial;
  for (const auto& query : queries) {
    serial.push_back(index->query(query, 1000, false));
  }
  // Sized before the loop so that each task writes its own element; appending from several threads
  // would need a lock.
  std::vector<Results> parallel_results(queries.size());
  parallel::forEach(queries.size(),
                    [&](size_t i) { parallel_results[i] = index->query(queries[i], 1000, false); });
  for (size_t i = 0; i < queries.size(); i++) {
    EXPECT_EQ(byId(parallel_results[i]), byId(serial[i])) << queries[i];
  }
}

}  // namespace
}  // namespace kestrin::search
