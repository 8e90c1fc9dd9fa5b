#pragma once

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "search/Retriever.h"
#include "utils/random/Random.h"

namespace kestrin::testing {

// 1500 short documents over 40 words, two of them in about half the
// documents: many documents tie, and the common words reach far more
// documents than a small cap.
inline std::vector<std::string> fixedCorpus() {
  std::mt19937 generator(2024);
  std::vector<std::string> docs(1500);
  for (auto& doc : docs) {
    size_t n_words = random::uniformInt<size_t>(generator, 0, 6);
    for (size_t i = 0; i < n_words; i++) {
      bool common = random::uniformInt<int>(generator, 0, 1) == 0;
      int word = common ? random::uniformInt<int>(generator, 0, 1)
                        : random::uniformInt<int>(generator, 2, 39);
      doc += " w" + std::to_string(word);
    }
  }
  return docs;
}

inline std::vector<search::DocId> fixedCorpusIds() {
  std::vector<search::DocId> ids(fixedCorpus().size());
  for (size_t i = 0; i < ids.size(); i++) {
    ids[i] = 7 * i + 3;
  }
  return ids;
}

inline std::vector<std::string> fixedQueries() {
  std::mt19937 generator(77);
  std::vector<std::string> queries = {"", "w0", "w1 w1", "nothing", "w39 nothing w2"};
  for (int q = 0; q < 60; q++) {
    std::string query;
    for (size_t n = random::uniformInt<size_t>(generator, 1, 4); n > 0; n--) {
      query += " w" + std::to_string(random::uniformInt<int>(generator, 0, 39));
    }
    queries.push_back(query);
  }
  return queries;
}

// Every third document.
inline std::unordered_set<search::DocId> fixedCandidates() {
  std::unordered_set<search::DocId> candidates;
  auto ids = fixedCorpusIds();
  for (size_t i = 0; i < ids.size(); i += 3) {
    candidates.insert(ids[i]);
  }
  return candidates;
}

// FNV-1a over every list's length, ids and score bits, in result order: the
// order of equal scores counts too.
class ResultsDigest {
 public:
  void add(const std::vector<search::DocScore>& results) {
    mix(results.size());
    for (const auto& [id, score] : results) {
      mix(id);
      mix(std::bit_cast<uint32_t>(score));
    }
  }
  uint64_t value() const { return _hash; }

 private:
  void mix(uint64_t word) {
    for (int byte = 0; byte < 8; byte++) {
      _hash = (_hash ^ ((word >> (8 * byte)) & 0xFF)) * 0x100000001B3ULL;
    }
  }
  uint64_t _hash = 0xCBF29CE484222325ULL;
};

// The digest of `query(q, k)` and `rank(q, candidates, k)` over the fixed
// queries, for each k, on the calling thread.
template <class Index>
uint64_t fixedQueriesDigest(const Index& index) {
  ResultsDigest digest;
  auto candidates = fixedCandidates();
  for (const auto& query : fixedQueries()) {
    for (uint32_t k : {0U, 1U, 5U, 2000U}) {
      digest.add(index.query(query, k, false));
      digest.add(index.rank(query, candidates, k, false));
    }
  }
  return digest.value();
}

}  // namespace kestrin::testing
