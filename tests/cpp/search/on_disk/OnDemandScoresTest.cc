#include "search/on_disk/OnDemandScores.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "search/CappedScores.h"
#include "search/ResultChecks.h"
#include "search/TopKDocs.h"
#include "utils/random/Random.h"

namespace kestrin::search {
namespace {

struct Token {
  float idf;
  std::vector<std::pair<DocId, uint32_t>> postings;
  bool repeat = false;
};

struct Query {
  uint64_t max_docs;
  OnDemandScores::Bm25 bm25;
  std::vector<Token> tokens;
  std::unordered_map<DocId, uint64_t> lengths;
};

// The scores of one walk that reads every admitted document's length as
// it is admitted: what the on-disk index computed before lengths were read
// on demand.
CappedScores eagerScores(const Query& query) {
  CappedScores scores(query.max_docs, 0);
  std::vector<float> length_terms;
  const auto& [k1, b, inv_avg_len, n_selected] = query.bm25;
  for (const Token& token : query.tokens) {
    for (const auto& [doc, count] : token.postings) {
      size_t slot = scores.admit(doc);
      if (slot == CappedScores::kTurnedAway) {
        continue;
      }
      if (slot == length_terms.size()) {
        auto len = static_cast<float>(query.lengths.at(doc));
        length_terms.push_back(k1 * (1 - b + b * len * inv_avg_len));
      }
      auto tf = static_cast<float>(count);
      scores.score(slot) += token.idf * tf * (k1 + 1) / ((tf + length_terms[slot]) * n_selected);
    }
  }
  return scores;
}

struct Reads {
  std::map<DocId, int> per_doc;
  size_t total() const { return per_doc.size(); }
};

OnDemandScores onDemand(const Query& query, Reads& reads) {
  OnDemandScores scores(query.max_docs, 0, query.bm25, [&](DocId doc) {
    reads.per_doc[doc]++;
    return query.lengths.at(doc);
  });
  for (const Token& token : query.tokens) {
    for (const auto& [doc, count] : token.postings) {
      scores.add(doc, count, token.idf, token.repeat);
    }
  }
  return scores;
}

std::vector<DocScore> eagerRank(const CappedScores& scores,
                                const std::unordered_set<DocId>& candidates, uint32_t k) {
  TopKHeap top(k);
  scores.forEachInMapOrder([&](DocId doc, float score) {
    if (candidates.contains(doc)) {
      top.offer(doc, score);
    }
  });
  return top.takeSorted();
}

// Small counts and lengths over few documents; with few idf levels equal
// scores are common, inside the top k and across its last place.
Query randomQuery(std::mt19937& generator, OnDemandScores::Bm25 bm25, int idf_levels) {
  Query query{random::uniformInt<uint64_t>(generator, 1, 60), bm25, {}, {}};
  std::unordered_map<DocId, uint64_t> floors;
  size_t n_tokens = random::uniformInt<size_t>(generator, 1, 5);
  for (size_t t = 0; t < n_tokens; t++) {
    if (t > 0 && random::uniformInt<int>(generator, 0, 4) == 0) {
      Token again = query.tokens.back();
      again.repeat = true;
      query.tokens.push_back(again);
      continue;
    }
    Token token{static_cast<float>(random::uniformInt<int>(generator, 1, idf_levels)) / 2, {}};
    std::unordered_set<DocId> seen;
    size_t n_postings = random::uniformInt<size_t>(generator, 0, 50);
    for (size_t i = 0; i < n_postings; i++) {
      DocId doc = random::uniformInt<DocId>(generator, 0, 80) * 7919;
      if (seen.insert(doc).second) {
        uint32_t count = random::uniformInt<uint32_t>(generator, 1, 3);
        token.postings.emplace_back(doc, count);
        floors[doc] += count;
      }
    }
    query.tokens.push_back(token);
  }
  for (const auto& [doc, floor] : floors) {
    query.lengths[doc] = floor + random::uniformInt<uint64_t>(generator, 0, 4);
  }
  return query;
}

// Bit for bit the results of the eager walk, with each length read at most
// once and only for an admitted document; also under settings for which a
// longer document need not score less (every document is then read).
TEST(OnDemandScores, GivesTheResultsOfReadingEveryLength) {
  const std::vector<std::pair<std::string, OnDemandScores::Bm25>> settings = {
      {"default", {1.2F, 0.75F, 1.0F / 6, 3.0F}},  {"b 0", {1.2F, 0.0F, 0.3F, 2.0F}},
      {"b 1", {0.5F, 1.0F, 0.2F, 4.0F}},           {"b above 1", {1.2F, 1.5F, 0.4F, 3.0F}},
      {"negative k1", {-0.5F, 0.75F, 0.2F, 3.0F}},
  };
  std::mt19937 generator(17);
  for (const auto& [name, bm25] : settings) {
    for (int round = 0; round < 150; round++) {
      Query query = randomQuery(generator, bm25, round % 2 == 0 ? 3 : 100000);
      if (round % 10 == 9) {
        query.tokens.back().idf = -0.5F;
      }
      const std::string what = name + " round " + std::to_string(round);
      CappedScores eager = eagerScores(query);
      std::unordered_set<DocId> admitted;
      eager.forEachInMapOrder([&](DocId doc, float) { admitted.insert(doc); });
      std::unordered_set<DocId> candidates;
      for (const auto& [doc, length] : query.lengths) {
        if (random::uniformInt<int>(generator, 0, 2) == 0) {
          candidates.insert(doc);
        }
      }
      for (uint32_t k : {0U, 1U, 3U, 10U, 1000U}) {
        Reads reads;
        OnDemandScores scores = onDemand(query, reads);
        testing::expectSameEntries(scores.topK(k), eager.topK(k), what + " k " + std::to_string(k));
        testing::expectSameEntries(scores.topK(candidates, k), eagerRank(eager, candidates, k),
                                   what + " rank k " + std::to_string(k));
        for (const auto& [doc, times] : reads.per_doc) {
          EXPECT_EQ(times, 1) << what << " doc " << doc;
          EXPECT_TRUE(admitted.contains(doc)) << what << " doc " << doc;
        }
      }
    }
  }
}

// One document far ahead of many: a top 1 reads its length and only the
// few whose bound could reach its score.
TEST(OnDemandScores, ReadsOnlyTheDocumentsWhoseBoundCouldEnter) {
  Query query{1000, {1.2F, 0.75F, 0.1F, 2.0F}, {}, {}};
  Token rare{5.0F, {{1, 3}}};
  Token common{0.5F, {}};
  for (DocId doc = 1; doc <= 200; doc++) {
    common.postings.emplace_back(doc, 1);
    query.lengths[doc] = 10;
  }
  query.tokens = {rare, common};
  Reads reads;
  OnDemandScores scores = onDemand(query, reads);
  std::vector<DocScore> top = scores.topK(1);
  ASSERT_EQ(top.size(), 1U);
  EXPECT_EQ(top[0].first, 1U);
  EXPECT_LT(reads.total(), 5U);
  testing::expectSameEntries(top, eagerScores(query).topK(1), "top 1");
}

}  // namespace
}  // namespace kestrin::search
