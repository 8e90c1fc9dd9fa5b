/*
 * Tests what an inverted index becomes when it is written out and read back: through files and
 * streams, through archive trees given to fromArchive, and from the legacy byte layout. The tests
 * start from small known indexes and either compare the loaded index with the original or edit the
 * tree or bytes and expect a given outcome. Trees are edited as copies with keys dropped and
 * added; legacy input is assembled field by field. Damage shows at one of two moments: malformed
 * structure fails the load, while a posting whose document has no length loads and then fails the
 * queries that reach it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"
#include "search/InvertedIndex.h"
#include "search/tokenizers/DefaultTokenizer.h"
#include "search/tokenizers/WordKGrams.h"

namespace kestrin::search {
namespace {

using Results = std::vector<DocScore>;
using TokenLists = std::unordered_map<std::string, std::vector<uint64_t>>;
using Lengths = std::unordered_map<uint64_t, uint64_t>;

const std::vector<std::string> kQueries = {"apple", "banana pie", "cherry apple", "tart"};

// The numbers all differ from the defaults, so a setting lost on the way would come back as its
// default and show up in the comparison.
IndexConfig customConfig() {
  IndexConfig config;
  config.max_docs_to_score = 77;
  config.max_token_occurrence_frac = 0.3F;
  config.k1 = 1.5F;
  config.b = 0.6F;
  config.shard_size = 3;
  config.tokenizer = WordKGrams::make(4, true, true, false, true);
  return config;
}

std::shared_ptr<InvertedIndex> shardedIndex() {
  auto index = std::make_shared<InvertedIndex>(customConfig());
  // With a shard size of 3 the eight documents fill shards of 3, 3 and 2. Removing id 5 then thins
  // out the middle shard, so the saved index is not simply a freshly filled one.
  index->index({1, 2, 3, 4, 5, 6, 7, 8},
               {"apple pie", "banana split", "cherry tart", "apple tart", "banana bread zz",
                "pie crust", "apple banana", "cherry"});
  index->remove({5});
  return index;
}

// The postings of every non-empty token list, shard by shard.
std::vector<std::map<std::string, std::vector<InvertedIndex::DocCount>>> postings(
    const InvertedIndex& index) {
  std::vector<std::map<std::string, std::vector<InvertedIndex::DocCount>>> all;
  for (size_t i = 0; i < index.numShards(); i++) {
    auto& shard = all.emplace_back();
    for (const auto& [token, docs] : index.shard(i).token_to_docs) {
      // A removal can leave a token in memory with an empty list, while the saved form drops such
      // tokens. Without this check an index and its reloaded copy would differ here although they
      // hold the same postings.
      if (!docs.empty()) {
        shard[token] = docs;
      }
    }
  }
  return all;
}

void expectSameIndex(const InvertedIndex& loaded, const InvertedIndex& original) {
  EXPECT_EQ(loaded.size(), original.size());
  // A failed ASSERT returns from this helper, so the loop below does not ask the original for a
  // shard it lacks.
  ASSERT_EQ(loaded.numShards(), original.numShards());
  for (size_t i = 0; i < loaded.numShards(); i++) {
    EXPECT_EQ(loaded.shard(i).doc_lens, original.shard(i).doc_lens);
  }
  EXPECT_EQ(postings(loaded), postings(original));
  // The settings are read out of the two archive trees, which hold them by key.
  auto loaded_tree = loaded.toArchive();
  auto original_tree = original.toArchive();
  for (const std::string key : {"shard_size", "max_docs_to_score", "sum_doc_lens"}) {
    EXPECT_EQ(loaded_tree->getAs<uint64_t>(key), original_tree->getAs<uint64_t>(key)) << key;
  }
  for (const std::string key : {"idf_cutoff_frac", "k1", "b"}) {
    EXPECT_EQ(loaded_tree->getAs<float>(key), original_tree->getAs<float>(key)) << key;
  }
  EXPECT_EQ(loaded.tokenizer()->tokenize("Hello, World"),
            original.tokenizer()->tokenize("Hello, World"));
  for (const auto& query : kQueries) {
    // Scores are compared exactly, so the idf values and the average length behind them have to
    // match too, not just the ids.
    EXPECT_EQ(loaded.rank(query, {1, 3, 4, 7}, 5, false),
              original.rank(query, {1, 3, 4, 7}, 5, false))
        << query;
  }
}

std::string temporaryPath(const std::string& name) {
  return (std::filesystem::path(::testing::TempDir()) / name).string();
}

TEST(InvertedIndexSavedForms, FileAndStreamRoundTrips) {
  auto index = shardedIndex();
  ASSERT_EQ(index->numShards(), 3U);

  std::string path = temporaryPath("inverted_index_round_trip");
  index->save(path);
  expectSameIndex(*InvertedIndex::load(path), *index);
  std::filesystem::remove(path);

  std::stringstream stream;
  index->saveToStream(stream);
  expectSameIndex(*InvertedIndex::loadFromStream(stream), *index);
}

TEST(InvertedIndexSavedForms, EmptiedTokensAreDroppedWithTheirIdf) {
  IndexConfig config;
  config.tokenizer = DefaultTokenizer::make(false, false);
  InvertedIndex index(config);
  index.index({1, 2}, {"a b", "a"});
  // This empties the list of "b" but leaves its idf entry in memory. A score is divided by the
  // number of query tokens that have an entry, so "a b" gives half the score of "a" here. The
  // saved form has no "b" at all, and after loading the same query counts one token and gives the
  // full score.
  index.remove({1});
  std::stringstream stream;
  index.saveToStream(stream);
  auto loaded = InvertedIndex::loadFromStream(stream);
  float alone = index.query("a", 1, false).at(0).second;
  EXPECT_FLOAT_EQ(index.query("a b", 1, false).at(0).second, alone / 2);
  EXPECT_FLOAT_EQ(loaded->query("a b", 1, false).at(0).second, alone);
}

// A copy of the tree with `drop` left out and `add` set.
std::shared_ptr<ar::Map> edited(const ar::ArchivePtr& tree, const std::vector<std::string>& drop,
                                const std::vector<std::pair<std::string, ar::ArchivePtr>>& add) {
  auto copy = ar::Map::make();
  for (const auto& [key, node] : tree->map()) {
    // To replace a value, callers name its key in both lists: the old node is skipped here and the
    // new one set below.
    if (std::find(drop.begin(), drop.end(), key) == drop.end()) {
      copy->set(key, node);
    }
  }
  for (const auto& [key, node] : add) {
    copy->set(key, node);
  }
  return copy;
}

std::shared_ptr<InvertedIndex> twoDocIndex() {
  IndexConfig config;
  config.tokenizer = DefaultTokenizer::make(false, true);
  auto index = std::make_shared<InvertedIndex>(config);
  // The lengths are 2 and 1, so their sum is 3 and the average 1.5; the expected scores below
  // build on these numbers.
  index->index({1, 2}, {"a b", "a"});
  return index;
}

TEST(InvertedIndexSavedForms, ReadsOlderTrees) {
  auto index = twoDocIndex();
  auto tree = index->toArchive();

  // A tree without a shard size still loads and takes the default, unlike one without "k1", which
  // is refused further down.
  auto no_shard_size = InvertedIndex::fromArchive(*edited(tree, {"shard_size"}, {}));
  EXPECT_EQ(no_shard_size->toArchive()->getAs<uint64_t>("shard_size"), 10000000U);

  const auto& shard = tree->get("shards")->list().at(0);
  // The flat form keeps the maps of one shard at the top level, calls the lengths "doc_lengths"
  // instead of "doc_lens", and describes the tokenizer by two booleans. Reading it must give a
  // single shard and a DefaultTokenizer built from those booleans.
  auto flat = edited(tree, {"shards", "tokenizer"},
                     {{"token_to_docs", shard->get("token_to_docs")},
                      {"token_to_doc_cnts", shard->get("token_to_doc_cnts")},
                      {"doc_lengths", shard->get("doc_lens")},
                      {"stem", ar::boolean(true)},
                      {"lowercase", ar::boolean(false)}});
  auto old = InvertedIndex::fromArchive(*flat);
  ASSERT_EQ(old->numShards(), 1U);
  EXPECT_EQ(old->shard(0).doc_lens, (Lengths{{1, 2}, {2, 1}}));
  EXPECT_EQ(old->tokenizer()->tokenize("Running Dogs"),
            DefaultTokenizer(true, false).tokenize("Running Dogs"));
  // The two indexes tokenize differently, but the stored lists are the same and "b" reads alike
  // under both, so the results must be equal.
  EXPECT_EQ(old->query("b", 2, false), index->query("b", 2, false));

  // The true sum of 3 would give an average of 1.5 and a score of 0.60997, so the value below can
  // come only from the stored 6.
  auto wrong_sum =
      InvertedIndex::fromArchive(*edited(tree, {"sum_doc_lens"}, {{"sum_doc_lens", ar::u64(6)}}));
  // avg_doc_len 3 from the stored sum: ln 2 * 2.2 / ((2 * 0.75 / 3 + 0.25) * 1.2 + 1).
  EXPECT_NEAR(wrong_sum->query("b", 1, false).at(0).second, 0.802592F, 1e-5);
}

TEST(InvertedIndexSavedForms, TreeFailures) {
  auto tree = twoDocIndex()->toArchive();
  testing::expectError<std::out_of_range>(
      [&] { InvertedIndex::fromArchive(*edited(tree, {"k1"}, {})); },
      "Map contains no value for key 'k1'.");

  auto withShard = [&](TokenLists ids, TokenLists counts) {
    auto shard = ar::Map::make();
    shard->set("token_to_docs", ar::mapStrVecU64(std::move(ids)));
    shard->set("token_to_doc_cnts", ar::mapStrVecU64(std::move(counts)));
    shard->set("doc_lens", ar::mapU64U64({{1, 2}, {2, 1}}));
    auto shards = ar::List::make();
    shards->append(shard);
    return edited(tree, {"shards"}, {{"shards", shards}});
  };
  testing::expectError<std::out_of_range>(
      [&] {
        // Token "a" has ids but no list of counts, so looking up its counts fails.
        InvertedIndex::fromArchive(*withShard({{"a", {1, 2}}}, {{"b", {1}}}));
      },
      "unordered_map::at: key not found");
  testing::expectError<std::out_of_range>(
      [&] {
        // Two ids with one count: the second id has no count to pair with, and the access past the
        // end of the list throws.
        InvertedIndex::fromArchive(*withShard({{"a", {1, 2}}}, {{"a", {1}}}));
      },
      "vector");
  // The opposite surplus is tolerated, because the ids decide what is read: the extra count 5 and
  // the token "c", which has counts but no ids, leave no trace.
  EXPECT_EQ(InvertedIndex::fromArchive(*withShard({{"a", {1}}}, {{"a", {1, 5}}, {"c", {1}}}))
                ->shard(0)
                .token_to_docs.size(),
            1U);

  // Document 9 is in the list of "a" but has no length. Loading does not notice; the lookup of the
  // length during a query does.
  auto dangling = ar::Map::make();
  dangling->set("token_to_docs", ar::mapStrVecU64({{"a", {9}}}));
  dangling->set("token_to_doc_cnts", ar::mapStrVecU64({{"a", {1}}}));
  dangling->set("doc_lens", ar::mapU64U64({{1, 2}}));
  // Two shards give the parallel run more than one to search, and the error must reach the caller
  // from there as well.
  auto two_shards = ar::List::make();
  two_shards->append(dangling);
  two_shards->append(dangling);
  auto damaged = InvertedIndex::fromArchive(*edited(tree, {"shards"}, {{"shards", two_shards}}));
  for (bool parallelize : {false, true}) {
    testing::expectError<std::out_of_range>([&] { damaged->query("a", 3, parallelize); },
                                            "unordered_map::at: key not found");
    testing::expectError<std::out_of_range>([&] { damaged->rank("a", {9}, 3, parallelize); },
                                            "unordered_map::at: key not found");
  }

  // A stored cutoff is read back if updateIdfCutoff could have set it.
  const float inf = std::numeric_limits<float>::infinity();
  // These are the values updateIdfCutoff refuses with std::invalid_argument; found in a tree, they
  // are reported as std::runtime_error.
  for (float fraction : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, -0.5F}) {
    EXPECT_THROW(InvertedIndex::fromArchive(
                     *edited(tree, {"idf_cutoff_frac"}, {{"idf_cutoff_frac", ar::f32(fraction)}})),
                 std::runtime_error)
        << fraction;
  }
  // Both lie outside the range the constructor accepts for max_token_occurrence_frac, yet
  // updateIdfCutoff can set them, so a saved index may carry them.
  for (float fraction : {0.0F, 2.0F}) {
    auto loaded = InvertedIndex::fromArchive(
        *edited(tree, {"idf_cutoff_frac"}, {{"idf_cutoff_frac", ar::f32(fraction)}}));
    EXPECT_EQ(loaded->toArchive()->getAs<float>("idf_cutoff_frac"), fraction);
  }
}

// A list naming a document without a length fails every query that reaches
// the list, also where the cap would turn that posting away unscored.
TEST(InvertedIndexSavedForms, DanglingPostingsFailEvenPastTheCap) {
  auto shard = ar::Map::make();
  shard->set("token_to_docs", ar::mapStrVecU64({{"a", {1, 9}}, {"b", {2}}}));
  shard->set("token_to_doc_cnts", ar::mapStrVecU64({{"a", {1, 1}}, {"b", {1}}}));
  shard->set("doc_lens", ar::mapU64U64({{1, 2}, {2, 1}}));
  auto shards = ar::List::make();
  shards->append(shard);
  // The cap of 1 is used up before document 9 is reached: by document 1 for "a", and by document 2
  // for "b a" once the list of "b" has been read.
  auto damaged = InvertedIndex::fromArchive(
      *edited(twoDocIndex()->toArchive(), {"shards", "max_docs_to_score"},
              {{"shards", shards}, {"max_docs_to_score", ar::u64(1)}}));
  for (const std::string query : {"a", "b a"}) {
    testing::expectError<std::out_of_range>([&] { damaged->query(query, 3, false); },
                                            "unordered_map::at: key not found");
    testing::expectError<std::out_of_range>(
        [&] {
          // Document 9 is not even a candidate here, and the list still fails.
          damaged->rank(query, {1, 2}, 3, false);
        },
        "unordered_map::at: key not found");
  }
  // The list of "b" names a document with a length, so a query that stays away from "a" works.
  EXPECT_EQ(damaged->query("b", 3, false).size(), 1U);
}

// Little-endian fields in the legacy layout.
class LegacyBytes {
 public:
  // The width written is that of T, so callers name the type: put(2) would write a 4-byte int
  // where the layout has 8 bytes. The bytes are copied as they lie in memory, which is
  // little-endian on a little-endian host.
  template <class T>
  LegacyBytes& put(T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    _bytes.append(bytes, sizeof(T));
    return *this;
  }
  LegacyBytes& text(const std::string& value) {
    // Text is an 8-byte length followed by the characters, with no terminator.
    put<uint64_t>(value.size());
    _bytes += value;
    return *this;
  }
  std::string str() const { return _bytes; }

 private:
  std::string _bytes;
};

// {1: "a b", 2: "a"} with a stored idf table and average of its own.
std::string legacyTwoDocs() {
  LegacyBytes bytes;
  // First the number of tokens, then for each its text, the number of postings, and the postings
  // as an 8-byte id with a 4-byte count.
  bytes.put<uint64_t>(2);
  bytes.text("a").put<uint64_t>(2).put<uint64_t>(1).put<uint32_t>(1).put<uint64_t>(2).put<uint32_t>(
      1);
  bytes.text("b").put<uint64_t>(1).put<uint64_t>(1).put<uint32_t>(1);
  // The idf table: its size, then each token with its value.
  bytes.put<uint64_t>(2).text("a").put<float>(0.5F).text("b").put<float>(0.9F);
  // The document lengths: their number, then pairs of id and length.
  bytes.put<uint64_t>(2).put<uint64_t>(1).put<uint64_t>(2).put<uint64_t>(2).put<uint64_t>(1);
  // The sum of lengths is 3, but the average is given as 7 rather than 3 / 2 = 1.5, so a reader
  // that recomputes it gives itself away.
  bytes.put<float>(0.2F).put<uint64_t>(3).put<float>(7.0F).put<float>(1.2F).put<float>(0.75F);
  bytes.put<uint8_t>(0).put<uint8_t>(1);
  return bytes.str();
}

std::shared_ptr<InvertedIndex> loadLegacy(const std::string& bytes) {
  std::istringstream stream(bytes);
  return InvertedIndex::loadLegacyFromStream(stream);
}

TEST(InvertedIndexSavedForms, ReadsTheLegacyLayout) {
  auto index = loadLegacy(legacyTwoDocs());
  ASSERT_EQ(index->numShards(), 1U);
  EXPECT_EQ(index->shard(0).doc_lens, (Lengths{{1, 2}, {2, 1}}));
  auto tree = index->toArchive();
  // The layout has no field for the cap or the shard size, so both come back as defaults.
  EXPECT_EQ(tree->getAs<uint64_t>("max_docs_to_score"), 10000U);
  EXPECT_EQ(tree->getAs<uint64_t>("shard_size"), 10000000U);
  EXPECT_EQ(index->tokenizer()->tokenize("A-b"), DefaultTokenizer(false, true).tokenize("A-b"));

  // The stored idf 0.9 and average 7, not values recomputed from the lists.
  float stored = 0.9F * 2.2F / (((2 * 0.75F) / 7.0F + 0.25F) * 1.2F + 1);
  EXPECT_NEAR(index->query("B", 1, false).at(0).second, stored, 1e-6);

  // Indexing another document recomputes idf values and average from the lists, after which the
  // odd stored ones no longer count and the index scores exactly like a fresh one.
  index->index({3}, {"c"});
  auto fresh = twoDocIndex();
  fresh->index({3}, {"c"});
  EXPECT_EQ(index->query("b", 1, false), fresh->query("b", 1, false));
}

// The legacy layout keeps the default cap of 10000: the dangling posting
// comes after 10000 others.
TEST(InvertedIndexSavedForms, DanglingLegacyPostingsFailEvenPastTheCap) {
  constexpr uint64_t kDocs = 10000;
  LegacyBytes bytes;
  bytes.put<uint64_t>(2);
  bytes.text("a").put<uint64_t>(kDocs + 1);
  for (uint64_t doc = 1; doc <= kDocs + 1; doc++) {
    // Ids 1 to 10000 get a length below; 99999, in the last position, does not.
    bytes.put<uint64_t>(doc == kDocs + 1 ? 99999 : doc).put<uint32_t>(1);
  }
  bytes.text("b").put<uint64_t>(1).put<uint64_t>(1).put<uint32_t>(1);
  bytes.put<uint64_t>(2).text("a").put<float>(0.5F).text("b").put<float>(0.9F);
  bytes.put<uint64_t>(kDocs);
  for (uint64_t doc = 1; doc <= kDocs; doc++) {
    bytes.put<uint64_t>(doc).put<uint64_t>(1);
  }
  bytes.put<float>(0.2F).put<uint64_t>(kDocs).put<float>(1.0F).put<float>(1.2F).put<float>(0.75F);
  bytes.put<uint8_t>(0).put<uint8_t>(1);
  auto damaged = loadLegacy(bytes.str());
  testing::expectError<std::out_of_range>([&] { damaged->query("a", 3, false); },
                                          "unordered_map::at: key not found");
  EXPECT_EQ(damaged->query("b", 3, false).size(), 1U);
}

TEST(InvertedIndexSavedForms, UntrustedBytesFailCleanly) {
  std::string legacy = legacyTwoDocs();
  std::stringstream saved;
  shardedIndex()->saveToStream(saved);
  std::string tree = saved.str();

  // Each proper prefix has to fail, the empty one included, so no field may be left out at the end
  // without notice.
  for (size_t length = 0; length < legacy.size(); length++) {
    EXPECT_ANY_THROW(loadLegacy(legacy.substr(0, length))) << length;
  }
  for (size_t length = 0; length < tree.size(); length++) {
    std::istringstream stream(tree.substr(0, length));
    EXPECT_ANY_THROW(InvertedIndex::loadFromStream(stream)) << length;
  }
  for (const std::string* bytes : {&legacy, &tree}) {
    for (size_t i = 0; i < bytes->size(); i++) {
      // The flips touch the lowest bit, the highest bit and all bits of a byte. For the 178 legacy
      // bytes that makes 534 damaged inputs.
      for (uint8_t flip : {0x01, 0x80, 0xFF}) {
        std::string damaged = *bytes;
        damaged[i] = static_cast<char>(damaged[i] ^ flip);
        std::istringstream stream(damaged);
        try {
          auto index = bytes == &legacy ? InvertedIndex::loadLegacyFromStream(stream)
                                        : InvertedIndex::loadFromStream(stream);
          // A flipped byte may still form a readable index, so its results are not checked. What
          // counts is that loading and querying either finish or throw something derived from
          // std::exception.
          index->query("apple a b", 3, false);
        } catch (const std::exception&) {
        }
      }
    }
  }

  std::string huge = legacy;
  uint64_t count = uint64_t(1) << 60;
  // The first field is the token count, which turns from 2 into 2^60. Neither std::bad_alloc nor
  // std::length_error is a std::runtime_error, so an attempt to reserve that much would fail the
  // test.
  std::memcpy(huge.data(), &count, sizeof(count));
  EXPECT_THROW(loadLegacy(huge), std::runtime_error);
}

TEST(InvertedIndexSavedForms, FileErrors) {
  testing::expectError<std::runtime_error>([] { InvertedIndex::load("/nonexistent/index"); },
                                           "Unable to open input file '/nonexistent/index'");
  auto index = twoDocIndex();
  testing::expectError<std::runtime_error>([&] { index->save("/nonexistent/index"); },
                                           "Unable to open output file '/nonexistent/index'");
  // On Linux this device opens normally and refuses the data with "no space left", so the failure
  // must be noticed on writing, not just on opening.
  EXPECT_THROW(index->save("/dev/full"), std::runtime_error);
}

}  // namespace
}  // namespace kestrin::search
