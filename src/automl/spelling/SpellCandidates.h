#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/columns/MapInput.h"

namespace kestrin::automl::pax {

// The scored corrections of one term, closest first; entry i of scores
// belongs to entry i of candidates.
struct CorrectionList {
  std::vector<std::string> candidates;
  std::vector<float> scores;
};

// One CorrectionList per token of a query.
struct TokenCorrections {
  std::vector<std::vector<std::string>> candidates;
  std::vector<std::vector<float>> scores;
};

// A whole query with one candidate per token; its score is the sum of the
// token scores.
struct CandidateSentence {
  std::vector<std::string> tokens;
  std::vector<float> scores;

  float score() const {
    float sum = 0;
    for (const float score : scores) {
      sum += score;
    }
    return sum;
  }
};

// The candidate rows of a batch of queries, query by query; offsets[i] is
// the number of rows of queries 0 to i.
struct CandidateQueries {
  std::vector<uint32_t> offsets;
  MapInputBatch queries;
};

}  // namespace kestrin::automl::pax
