#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::dataset::ranking {

// Reorders candidate documents for a query: the documents' positions in the
// given list and their scores, best first.
class QueryDocumentRanker {
 public:
  virtual std::pair<std::vector<uint32_t>, std::vector<float>> rank(
      const std::string& query, const std::vector<std::string>& documents) const = 0;

  virtual ~QueryDocumentRanker() = default;
};

}  // namespace kestrin::dataset::ranking
