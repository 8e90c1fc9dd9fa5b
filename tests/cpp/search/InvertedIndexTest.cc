/*
 * Tests the in-memory inverted index through its public calls: scoring, ranking among candidates,
 * batches that fail, the idf cutoff, sharding, the cap on scored documents, and use from several
 * threads. Expected values come from three sources: scores worked out by hand for tiny indexes, a
 * second index that must agree (built directly, with another shard size, or changed one id at a
 * time), and digests pinned for a fixed corpus. Where equal scores may come in a different order,
 * results are compared by id; elsewhere the order counts too.
 */
#include "search/InvertedIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"
#include "search/FixedCorpus.h"
#include "search/ResultChecks.h"
#include "search/tokenizers/DefaultTokenizer.h"
#include "utils/ParallelLoop.h"

namespace kestrin::search {
namespace {

using Results = std::vector<DocScore>;
using testing::byId;

// The default shard size keeps all documents of these tests in one shard; tests about sharding
// pass a small one.
IndexConfig plainConfig(uint64_t shard_size = 10000000) {
  IndexConfig config;
  config.tokenizer = DefaultTokenizer::make(false, true);
  config.shard_size = shard_size;
  return config;
}

std::shared_ptr<InvertedIndex> indexOf(const std::vector<std::string>& docs,
                                       const IndexConfig& config = plainConfig()) {
  auto index = std::make_shared<InvertedIndex>(config);
  std::vector<DocId> ids(docs.size());
  for (size_t i = 0; i < ids.size(); i++) {
    // Ids start at 1, so the first text is document 1 in the expectations below.
    ids[i] = i + 1;
  }
  index->index(ids, docs);
  return index;
}

void expectSameScores(const Results& actual, const Results& expected) {
  testing::expectSameScores(actual, expected, 1e-6, "");
}

TEST(InvertedIndex, ScoresByBm25) {
  auto index = indexOf({"a b", "a"});
  Results result = index->query("b", 10, false);
  ASSERT_EQ(result.size(), 1U);
  EXPECT_EQ(result[0].first, 1U);
  // One of two documents holds "b", so its idf is ln((2 - 1 + 0.5) / (1 + 0.5) + 1) = ln 2. The
  // document has length 2 against an average of 1.5, which gives ln 2 * 2.2 / ((2 * 0.75 / 1.5 +
  // 0.25) * 1.2 + 1) = 0.60997.
  EXPECT_NEAR(result[0].second, 0.60997F, 1e-5);
  EXPECT_EQ(index->type(), "in-memory");
}

TEST(InvertedIndex, EmptyResults) {
  auto index = indexOf({"a b", "a", ""});
  EXPECT_EQ(index->size(), 3U);
  EXPECT_TRUE(index->query("a", 0, false).empty());
  EXPECT_TRUE(index->query("zebra", 5, false).empty());
  EXPECT_TRUE(index->query("", 5, false).empty());
  EXPECT_TRUE(index->rank("a", {}, 5, false).empty());
  // Document 3 has an empty text: it counts towards the size, but no token leads to it, even when
  // it is the sole candidate.
  EXPECT_TRUE(index->rank("a", {3}, 5, false).empty());
  Results all = index->query("a b", 10, false);
  EXPECT_EQ(all.size(), 2U);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const auto& x, const auto& y) { return x.second > y.second; }));

  // An index without documents has no average length to speak of; queries must come back empty,
  // with parallelize set as well.
  InvertedIndex empty;
  EXPECT_EQ(empty.size(), 0U);
  EXPECT_TRUE(empty.query("a", 5, true).empty());
  EXPECT_TRUE(empty.rank("a", {1}, 5, true).empty());
}

TEST(InvertedIndex, RankReturnsOnlyCandidates) {
  auto index = indexOf({"a b", "a", "a c", "b"});
  Results ranked = index->rank("a b", {2, 4}, 5, false);
  // With k above the four documents this query cuts nothing off, so filtering it gives the full
  // expected ranking. Candidates choose which documents are returned and do not change their
  // scores.
  Results all = index->query("a b", 5, false);
  Results expected;
  std::copy_if(all.begin(), all.end(), std::back_inserter(expected),
               [](const DocScore& doc) { return doc.first == 2 || doc.first == 4; });
  EXPECT_EQ(ranked, expected);
}

TEST(InvertedIndex, RepeatedQueryTokensCountPerOccurrence) {
  auto index = indexOf({"a b", "a", "c"});
  float single = index->query("b", 1, false).at(0).second;
  // The score is the sum over the query's tokens divided by their number, repeats included. With s
  // for "b" alone, "b b" gives 2s / 2 = s, "b c" gives s / 2 for document 1, which lacks "c", and
  // "b b c" gives 2s / 3.
  EXPECT_FLOAT_EQ(index->query("b b", 1, false).at(0).second, single);
  EXPECT_FLOAT_EQ(byId(index->query("b c", 5, false))[1], single / 2);
  EXPECT_NEAR(byId(index->query("b b c", 5, false))[1], single * 2 / 3, 1e-6);
}

TEST(InvertedIndex, BatchFailuresChangeNothing) {
  auto index = indexOf({"apple pie", "banana split", "cherry tart"});
  Results before = index->query("apple banana pie", 10, false);

  testing::expectError<std::invalid_argument>(
      [&] {
        index->index({7, 8}, {"x"});
      },
      "Number of ids must match the number of docs in index.");
  testing::expectError<std::invalid_argument>(
      [&] {
        index->update({1}, {"x", "y"});
      },
      "Number of ids must match the number of docs in index.");
  testing::expectError<std::runtime_error>(
      [&] {
        // Id 5 is new to the index but occurs twice in the batch, which is refused like an id
        // already present. Id 4 comes before the repeat and must not stay behind.
        index->index({4, 5, 5}, {"apple", "pie", "banana"});
      },
      "Document with id 5 is already in InvertedIndex.");
  testing::expectError<std::runtime_error>(
      [&] {
        index->index({4, 2}, {"apple", "pie"});
      },
      "Document with id 2 is already in InvertedIndex.");

  EXPECT_EQ(index->size(), 3U);
  EXPECT_EQ(index->query("apple banana pie", 10, false), before);
  EXPECT_TRUE(index->query("split", 10, false).size() == 1);

  // Updating or removing an id that was never indexed is silently ignored: no document is created
  // and nothing is thrown.
  index->update({99}, {"apple"});
  index->remove({99});
  EXPECT_EQ(index->size(), 3U);
  EXPECT_EQ(index->query("apple banana pie", 10, false), before);
}

TEST(InvertedIndex, ConfigRefusesOccurrenceFractionsOutsideZeroToOne) {
  // The accepted range is above 0 and up to 1 inclusive. NaN compares false with everything, so a
  // check that looks for values too small or too large would let it through.
  for (float fraction : {0.0F, -1.0F, 1.5F, std::numeric_limits<float>::quiet_NaN()}) {
    IndexConfig config;
    config.max_token_occurrence_frac = fraction;
    EXPECT_THROW(InvertedIndex{config}, std::invalid_argument) << fraction;
  }
  IndexConfig whole;
  whole.max_token_occurrence_frac = 1.0F;
  EXPECT_NO_THROW(InvertedIndex{whole});
}

// Documents 1..n, where the first `held` of token "t<held>" hold it.
std::shared_ptr<InvertedIndex> cutoffIndex(size_t n_docs) {
  std::vector<std::string> docs(n_docs);
  for (size_t i = 0; i < n_docs; i++) {
    // This token is unique to its document, which gives the tests a rarest possible word beside
    // the two common ones.
    docs[i] = "u" + std::to_string(i);
    if (i < 200) {
      docs[i] += " t200";
    }
    if (i < 201) {
      docs[i] += " t201";
    }
  }
  return indexOf(docs);
}

TEST(InvertedIndex, IdfCutoff) {
  auto thousand = cutoffIndex(1000);
  EXPECT_FALSE(thousand->query("t200", 3, false).empty());
  // 201 holders are more than a fifth of 1000 documents, yet the token still counts at this size.
  EXPECT_FALSE(thousand->query("t201", 3, false).empty());

  auto more = cutoffIndex(1001);
  EXPECT_FALSE(more->query("t200", 3, false).empty());
  // One document more and the cutoff applies: 0.2 * 1001 is 200.2, so a token in 200 documents
  // stays and one in 201 is dropped.
  EXPECT_TRUE(more->query("t201", 3, false).empty());

  // The cutoff takes a token out of scoring but keeps its postings, so raising the share brings it
  // back without indexing again.
  more->updateIdfCutoff(0.5F);
  EXPECT_FALSE(more->query("t201", 3, false).empty());
}

// Any share is kept and applied by the cutoff's formula, 0 and shares above
// 1 included, and saved forms carry it; only shares from which no count of
// documents follows are refused, changing nothing.
TEST(InvertedIndex, UpdateIdfCutoffKeepsAnyShareACountFollowsFrom) {
  auto index = cutoffIndex(1001);
  struct Case {
    float cutoff;
    bool keeps_t200;
    bool keeps_t201;
    bool keeps_rare;
  };
  // At 0 not even a token held by one document survives. 1e30 and the largest float, multiplied by
  // 1001 documents, go far beyond a 64-bit count, and must keep everything rather than wrap around
  // to a small number.
  const Case cases[] = {
      {0.0F, false, false, false}, {0.2F, true, false, true},
      {1.0F, true, true, true},    {1.5F, true, true, true},
      {1e30F, true, true, true},   {std::numeric_limits<float>::max(), true, true, true},
  };
  for (const auto& [cutoff, keeps_t200, keeps_t201, keeps_rare] : cases) {
    index->updateIdfCutoff(cutoff);
    EXPECT_EQ(!index->query("t200", 3, false).empty(), keeps_t200) << cutoff;
    EXPECT_EQ(!index->query("t201", 3, false).empty(), keeps_t201) << cutoff;
    EXPECT_EQ(!index->query("u1000", 3, false).empty(), keeps_rare) << cutoff;
    std::stringstream stream;
    index->saveToStream(stream);
    auto loaded = InvertedIndex::loadFromStream(stream);
    for (const std::string query : {"t200", "t201 u3", "u1000"}) {
      EXPECT_EQ(loaded->query(query, 5, false), index->query(query, 5, false)) << cutoff;
    }
  }

  // At this share "t201" is dropped while the other two tokens count, so a refused call that moved
  // the cutoff anyway could shift the results compared below.
  index->updateIdfCutoff(0.2F);
  const Results before = index->query("t200 t201 u7", 10, false);
  const float inf = std::numeric_limits<float>::infinity();
  // Negative infinity is reported as not finite, not as negative, so the check for finite values
  // has to come first.
  for (const auto& [cutoff, message] : std::vector<std::pair<float, std::string>>{
           {std::numeric_limits<float>::quiet_NaN(),
            "Invalid parameter: cutoff must be a finite number, found nan."},
           {inf, "Invalid parameter: cutoff must be a finite number, found inf."},
           {-inf, "Invalid parameter: cutoff must be a finite number, found -inf."},
           {-0.5F, "Invalid parameter: cutoff must not be negative, found -0.500000."},
       }) {
    testing::expectError<std::invalid_argument>([&] { index->updateIdfCutoff(cutoff); }, message);
    EXPECT_EQ(index->query("t200 t201 u7", 10, false), before) << cutoff;
  }
}

TEST(InvertedIndex, RemovedTokensKeepTheirIdfEntry) {
  auto index = indexOf({"a b", "a"});
  // No document holds "b" any more, but its idf entry remains and still counts in the divisor,
  // which halves the score of "a b".
  index->remove({1});
  EXPECT_EQ(index->size(), 1U);
  EXPECT_TRUE(index->query("b", 5, false).empty());
  float alone = index->query("a", 5, false).at(0).second;
  EXPECT_FLOAT_EQ(index->query("a b", 5, false).at(0).second, alone / 2);
}

TEST(InvertedIndex, ShardsFillInOrder) {
  // Seven documents at three to a shard give shards of 3, 3 and 1.
  auto index = indexOf({"a", "b", "c", "d", "e", "f", "g"}, plainConfig(3));
  ASSERT_EQ(index->numShards(), 3U);
  EXPECT_EQ(index->shard(2).doc_lens.size(), 1U);

  index->remove({1});
  // New documents go to the last shard until it is full; the place freed in the first one is not
  // used again. The last shard grows from 1 to 3, and document 10 then opens a fourth.
  index->index({8, 9}, {"h", "i"});
  EXPECT_EQ(index->numShards(), 3U);
  EXPECT_EQ(index->shard(0).doc_lens.size(), 2U);
  EXPECT_EQ(index->shard(2).doc_lens.size(), 3U);
  index->index({10}, {"j"});
  EXPECT_EQ(index->numShards(), 4U);

  // A shard size of 0 is accepted and puts all documents into a single shard.
  auto single = indexOf({"a", "b", "c"}, plainConfig(0));
  EXPECT_EQ(single->numShards(), 1U);
}

TEST(InvertedIndex, ShardedQueriesAgreeWithAndWithoutThreads) {
  std::vector<std::string> docs;
  for (int i = 0; i < 14; i++) {
    docs.push_back("w" + std::to_string(i % 4) + " w" + std::to_string(i % 5) + " common");
  }
  auto sharded = indexOf(docs, plainConfig(3));
  ASSERT_EQ(sharded->numShards(), 5U);
  auto whole = indexOf(docs);
  for (const std::string query : {"w1", "w2 w3", "common w4", "w0 w0 common"}) {
    // With and without threads the results must match exactly, including the order of equal scores
    // at the cut after 6.
    Results serial = sharded->query(query, 6, false);
    EXPECT_EQ(sharded->query(query, 6, true), serial) << query;
    // Here k is above the 14 documents. With a smaller k the two layouts could keep different
    // documents among equal scores. The scores agree because idf and average length cover the
    // whole index, not one shard.
    expectSameScores(sharded->query(query, 20, false), whole->query(query, 20, false));
    std::unordered_set<DocId> candidates = {1, 2, 5, 9, 13, 14};
    Results ranked = sharded->rank(query, candidates, 4, false);
    EXPECT_EQ(sharded->rank(query, candidates, 4, true), ranked) << query;
    expectSameScores(sharded->rank(query, candidates, 20, true),
                     whole->rank(query, candidates, 20, false));
  }
}

TEST(InvertedIndex, UpdateAppendsToADocumentInAnEarlierShard) {
  auto updated = indexOf({"x y", "y z", "z w", "w v"}, plainConfig(2));
  // Document 1 lies in the first of two shards, so the update has to find it there instead of
  // writing to the last. Its length grows from 2 to 4, and the text is added to "x y", not put in
  // its place.
  updated->update({1}, {"z z"});
  auto direct = indexOf({"x y z z", "y z", "z w", "w v"}, plainConfig(2));
  for (const std::string query : {"z", "x", "y w"}) {
    expectSameScores(updated->query(query, 5, false), direct->query(query, 5, false));
  }
}

// Scoring reads each document's length from a copy kept beside its
// postings: through updates, removals (before and after), new documents and
// a reload, the scores stay those of an index made directly from the final
// texts.
TEST(InvertedIndex, ScoresFollowEveryChangeOfADocumentsLength) {
  std::vector<DocId> ids = testing::fixedCorpusIds();
  std::vector<std::string> texts = testing::fixedCorpus();
  InvertedIndex changed(plainConfig(400));
  changed.index(ids, texts);
  // A plain model of what the index should hold: each change below is applied to both, and the
  // final texts are read from here.
  std::map<DocId, std::string> final_texts;
  for (size_t i = 0; i < ids.size(); i++) {
    final_texts[ids[i]] = texts[i];
  }
  auto removeEvery = [&](DocId step) {
    std::vector<DocId> removed;
    for (const auto& [id, text] : final_texts) {
      if (id % step == 0) {
        removed.push_back(id);
      }
    }
    changed.remove(removed);
    // The ids are collected first, since erasing from the map inside the loop over it would
    // invalidate the loop's iterator.
    for (DocId id : removed) {
      final_texts.erase(id);
    }
  };
  auto updateEvery = [&](DocId step, const std::string& text) {
    std::vector<DocId> updated;
    for (auto& [id, old_text] : final_texts) {
      if (id % step == 0) {
        updated.push_back(id);
        // Updates append, so the model joins the new text to the old one with a space, as if both
        // had been indexed together.
        old_text += " " + text;
      }
    }
    changed.update(updated, std::vector<std::string>(updated.size(), text));
  };
  removeEvery(5);
  updateEvery(3, "w7 w7 w30");
  removeEvery(7);
  changed.index({20000, 20001}, {"w7 w2", "w30"});
  final_texts[20000] = "w7 w2";
  final_texts[20001] = "w30";
  updateEvery(2, "w2");

  // This index has one shard while the changed one was filled in shards of 400, so the layout must
  // not influence the scores either.
  InvertedIndex direct(plainConfig());
  std::vector<DocId> final_ids;
  std::vector<std::string> final_docs;
  for (const auto& [id, text] : final_texts) {
    final_ids.push_back(id);
    final_docs.push_back(text);
  }
  direct.index(final_ids, final_docs);
  std::stringstream saved;
  changed.saveToStream(saved);
  auto loaded = InvertedIndex::loadFromStream(saved);
  for (const std::string query : {"w7", "w2 w30", "w0 w7 w9", "w1 w30 w31"}) {
    // k is above the number of documents, so nothing is cut off, and comparing by id leaves out
    // the order of equal scores, which may differ between the two histories. The scores themselves
    // must be identical.
    auto expected = byId(direct.query(query, 5000, false));
    EXPECT_EQ(byId(changed.query(query, 5000, false)), expected) << query;
    EXPECT_EQ(byId(loaded->query(query, 5000, false)), expected) << query;
  }
}

TEST(InvertedIndex, ScoresAtMostMaxDocsToScorePerShard) {
  IndexConfig config = plainConfig();
  config.max_docs_to_score = 2;
  auto index = indexOf({"common", "rare common", "common", "common"}, config);
  auto scored = byId(index->query("rare common", 10, false));
  // All four documents match, but the two places go to documents 2 and 1; documents 3 and 4 are
  // left out although k is 10.
  EXPECT_EQ(scored.size(), 2U);
  EXPECT_TRUE(scored.contains(2));
  EXPECT_TRUE(scored.contains(1));
}

// Digests recorded from the plain scoring of one hash map per shard: a change
// of any id, score bit or order among equal scores shows here. With and
// without the cutoff, one shard and four, a cap above every query's
// documents and one far below.
TEST(InvertedIndex, FixedCorpusGivesThePinnedResults) {
  struct Case {
    uint64_t shard_size;
    uint64_t max_docs_to_score;
    float cutoff;
    uint64_t digest;
  };
  // The 1500 documents fill one shard, or four of 400, 400, 400 and 300. The cap holds per shard,
  // so 50 allows up to 200 scored documents in the fourth case. A cutoff of 1 drops no token, as
  // none can be in more than all documents.
  const Case cases[] = {
      {10000000, 10000, 0.2F, 16131597146495949496ULL},
      {10000000, 10000, 1.0F, 15723076515703518ULL},
      {10000000, 50, 1.0F, 3637639999952323493ULL},
      {400, 50, 1.0F, 11351218973339414895ULL},
      {400, 30, 0.2F, 1533284755097951031ULL},
  };
  for (const auto& [shard_size, max_docs, cutoff, digest] : cases) {
    IndexConfig config = plainConfig(shard_size);
    config.max_docs_to_score = max_docs;
    InvertedIndex index(config);
    // The digests hold for exactly this corpus and these queries; a change to their generators or
    // seeds changes the digests as well.
    index.index(testing::fixedCorpusIds(), testing::fixedCorpus());
    index.updateIdfCutoff(cutoff);
    EXPECT_EQ(testing::fixedQueriesDigest(index), digest)
        << "shard_size " << shard_size << ", max_docs_to_score " << max_docs << ", cutoff "
        << cutoff;
  }
}

// Removing a batch takes out exactly what removing its ids one call at a
// time does, and leaves the results pinned before removal took a batch in
// one walk: ids in several shards, repeated, and never indexed.
TEST(InvertedIndex, RemovingABatchGivesThePinnedResults) {
  struct Case {
    float cutoff;
    uint64_t digest;
  };
  const Case cases[] = {{0.2F, 18062143130181550173ULL}, {1.0F, 9948448878955097219ULL}};
  std::vector<DocId> removed;
  for (DocId id : testing::fixedCorpusIds()) {
    // The ids are 7 * i + 3, so those divisible by 4 come from i = 3, 7, ..., 1499: 375 ids from
    // 24 to 10496, found in all four shards.
    if (id % 4 == 0) {
      removed.push_back(id);
    }
  }
  // Two ids are repeated, and 4 and 1000000 were never indexed. The list in braces copies the
  // first and last id before the insertion can move the vector's storage.
  removed.insert(removed.end(), {removed.front(), removed.back(), 4, 1000000});
  for (const auto& [cutoff, digest] : cases) {
    InvertedIndex batch(plainConfig(400));
    InvertedIndex one_by_one(plainConfig(400));
    for (InvertedIndex* index : {&batch, &one_by_one}) {
      index->index(testing::fixedCorpusIds(), testing::fixedCorpus());
      index->updateIdfCutoff(cutoff);
    }
    batch.remove(removed);
    for (DocId id : removed) {
      one_by_one.remove({id});
    }
    ASSERT_EQ(batch.numShards(), 4U);
    for (size_t i = 0; i < batch.numShards(); i++) {
      // The lists are compared whole, so the order of the remaining postings and tokens left with
      // an empty list must agree as well.
      EXPECT_EQ(batch.shard(i).token_to_docs, one_by_one.shard(i).token_to_docs) << i;
      EXPECT_EQ(batch.shard(i).doc_lens, one_by_one.shard(i).doc_lens) << i;
    }
    EXPECT_EQ(batch.toArchive()->getAs<uint64_t>("sum_doc_lens"),
              one_by_one.toArchive()->getAs<uint64_t>("sum_doc_lens"));
    // The four additions remove nothing further: 379 entries minus 4 leave 375 removals, and 1500
    // - 375 = 1125 documents.
    EXPECT_EQ(batch.size(), testing::fixedCorpusIds().size() - (removed.size() - 4));
    EXPECT_EQ(testing::fixedQueriesDigest(batch), digest) << cutoff;
    EXPECT_EQ(testing::fixedQueriesDigest(one_by_one), digest) << cutoff;
  }
}

TEST(InvertedIndex, ConcurrentQueriesGiveTheSerialResults) {
  std::vector<std::string> docs;
  for (int i = 0; i < 300; i++) {
    docs.push_back("t" + std::to_string(i % 7) + " t" + std::to_string(i % 11) + " t" +
                   std::to_string(i % 13));
  }
  // Forty to a shard spreads the 300 documents over eight shards, so each query also merges
  // partial results.
  auto index = indexOf(docs, plainConfig(40));
  std::vector<std::string> queries;
  for (int i = 0; i < 64; i++) {
    queries.push_back("t" + std::to_string(i % 13) + " t" + std::to_string(i % 5));
  }
  std::vector<Results> serial;
  for (const auto& query : queries) {
    serial.push_back(index->query(query, 5, false));
  }
  // The slots exist before the loop starts and each call writes its own, so the vector needs no
  // lock. The queries run with parallelize off, which leaves the calls themselves as the only
  // concurrency.
  std::vector<Results> parallel_results(queries.size());
  parallel::forEach(queries.size(),
                    [&](size_t i) { parallel_results[i] = index->query(queries[i], 5, false); });
  EXPECT_EQ(parallel_results, serial);
}

class ThrowingTokenizer final : public Tokenizer {
 public:
  std::vector<std::string> tokenize(const std::string& input) const final {
    // Fails for this exact text alone, so a test can place the failure anywhere in a batch.
    if (input == "boom") {
      throw std::runtime_error("tokenizer failed");
    }
    return DefaultTokenizer(false, false).tokenize(input);
  }
  // There is no archive form, so an index using this tokenizer is not to be saved.
  ar::ArchivePtr toArchive() const final { return nullptr; }
};

TEST(InvertedIndex, AFailureInsideTheTokenizingLoopReachesTheCaller) {
  IndexConfig config;
  config.tokenizer = std::make_shared<ThrowingTokenizer>();
  auto index = indexOf({"a b", "a"}, config);
  Results before = index->query("a b", 5, false);
  std::vector<DocId> ids = {3, 4, 5, 6, 7, 8};
  // The failing text sits in the middle, with good ones on both sides. Its exception must arrive
  // at the caller with type and message intact.
  std::vector<std::string> docs = {"c", "d", "boom", "e", "f", "g"};
  testing::expectError<std::runtime_error>([&] { index->index(ids, docs); }, "tokenizer failed");
  testing::expectError<std::runtime_error>(
      [&] {
        index->update({1, 2}, {"c", "boom"});
      },
      "tokenizer failed");
  EXPECT_EQ(index->size(), 2U);
  EXPECT_EQ(index->query("a b", 5, false), before);
  // Both batches have "c" ahead of "boom", once for new document 3 and once for existing document
  // 1. The empty result shows that texts before the failing one are not kept either.
  EXPECT_TRUE(index->query("c", 5, false).empty());
}

}  // namespace
}  // namespace kestrin::search
