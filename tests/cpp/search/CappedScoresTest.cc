/*
 * Checks a score table that admits documents up to a cap, hands out slots in admission order and
 * ranks what it holds. The ranking has to equal that of a std::unordered_map filled in the same
 * order, because the order in which entries reach the top-k heap can decide ties and what happens
 * to NaN. The helpers therefore fill a real map and a real heap and compare with those.
 */
#include "search/CappedScores.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "search/ResultChecks.h"
#include "search/TopKDocs.h"
#include "utils/random/Random.h"

namespace kestrin::search {
namespace {

TEST(CappedScores, AdmitsUpToTheCapAndKeepsEarlierDocuments) {
  // An estimate of 0 makes the table grow as documents arrive.
  for (size_t postings : {0, 1000}) {
    CappedScores scores(600, postings);
    for (DocId doc = 0; doc < 1000; doc++) {
      // The shift leaves the low 40 bits of each id at 0, so the ids differ only in their high
      // bits. Slots count up from 0, and documents from 600 on find the table full.
      size_t slot = scores.admit(doc << 40);
      EXPECT_EQ(slot, doc < 600 ? doc : CappedScores::kTurnedAway) << doc;
    }
    EXPECT_EQ(scores.size(), 600U);
    for (DocId doc = 0; doc < 600; doc++) {
      // A full table still finds a document it already holds and returns its first slot.
      ASSERT_EQ(scores.admit(doc << 40), doc);
      ASSERT_EQ(scores.doc(doc), doc << 40);
    }
  }
  EXPECT_EQ(CappedScores(0, 10).admit(5), CappedScores::kTurnedAway);
}

// The entries of a std::unordered_map filled in admission order, in its
// iteration order: what rankings were made with.
std::vector<DocScore> mapOrder(const std::vector<DocScore>& admitted) {
  std::unordered_map<DocId, float> map;
  for (const auto& [doc, score] : admitted) {
    map.emplace(doc, score);
  }
  return {map.begin(), map.end()};
}

std::vector<DocScore> heapTopK(const std::vector<DocScore>& offered, uint32_t k) {
  TopKHeap heap(k);
  for (const auto& [doc, score] : offered) {
    heap.offer(doc, score);
  }
  return heap.takeSorted();
}

void expectTopKInMapOrder(const std::vector<DocScore>& admitted, const std::string& what) {
  CappedScores scores(admitted.size(), admitted.size());
  for (const auto& [doc, score] : admitted) {
    size_t slot = scores.admit(doc);
    // This holds only for a document not seen before, so callers must pass lists without
    // duplicates.
    ASSERT_EQ(slot, scores.size() - 1) << what;
    scores.score(slot) = score;
  }
  std::vector<DocScore> visited;
  scores.forEachInMapOrder([&](DocId doc, float score) { visited.emplace_back(doc, score); });
  testing::expectSameEntries(visited, mapOrder(admitted), what);
  // The values run from an empty ranking to a k larger than the lists used here, which hold at
  // most 300 entries.
  for (uint32_t k : {0U, 1U, 3U, 10U, 1000U}) {
    testing::expectSameEntries(scores.topK(k), heapTopK(mapOrder(admitted), k),
                               what + " k " + std::to_string(k));
  }
}

TEST(CappedScores, TopKIsThatOfTheMapFilledInAdmissionOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN met early stays in a heap it enters, which only one order does.
  expectTopKInMapOrder({{1, 1.0F}, {2, nan}}, "nan after");
  expectTopKInMapOrder({{1, nan}, {2, 1.0F}}, "nan before");
  // A k of 1 cuts through the tie of documents 2 and 3; in the next list a k of 3 cuts through the
  // tie of 2 and 4.
  expectTopKInMapOrder({{1, 1.0F}, {2, 2.0F}, {3, 2.0F}, {4, 0.5F}}, "tied best");
  expectTopKInMapOrder({{1, 3.0F}, {2, 1.0F}, {3, 2.0F}, {4, 1.0F}}, "tied third");

  std::mt19937 generator(5);
  // Few distinct scores, so that ties cross the k-th place and fill the top.
  for (int round = 0; round < 40; round++) {
    size_t n_docs = random::uniformInt<size_t>(generator, 0, 300);
    int levels = random::uniformInt<int>(generator, 1, round < 20 ? 4 : 100000);
    std::vector<DocScore> admitted;
    std::unordered_set<DocId> seen;
    for (size_t i = 0; i < n_docs; i++) {
      DocId doc = random::uniformInt<DocId>(generator, 0, 1000000);
      float score = static_cast<float>(random::uniformInt<int>(generator, 0, levels)) / 7;
      if (seen.insert(doc).second) {
        // In every tenth round the sixth document admitted, if there is one, gets NaN as its
        // score.
        admitted.emplace_back(doc, round % 10 == 9 && admitted.size() == 5 ? nan : score);
      }
    }
    expectTopKInMapOrder(admitted, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace kestrin::search
