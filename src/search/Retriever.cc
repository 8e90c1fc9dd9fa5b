/*
 * Argument checks that compare two list lengths and throw std::invalid_argument when they differ.
 */
#include "search/Retriever.h"

#include <stdexcept>

namespace kestrin::search {

void checkIdsMatchDocs(size_t n_ids, size_t n_docs) {
  // Two empty lists pass, as 0 equals 0.
  if (n_ids != n_docs) {
    throw std::invalid_argument("Number of ids must match the number of docs in index.");
  }
}

void checkCandidateSetsMatchQueries(size_t n_queries, size_t n_sets) {
  // Three queries with two sets throw.
  if (n_queries != n_sets) {
    throw std::invalid_argument(
        "Number of queries must match number of candidate sets for ranking.");
  }
}

}  // namespace kestrin::search
