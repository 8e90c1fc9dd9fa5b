#include "search/Retriever.h"

#include <stdexcept>

namespace kestrin::search {

void checkIdsMatchDocs(size_t n_ids, size_t n_docs) {
  if (n_ids != n_docs) {
    throw std::invalid_argument("Number of ids must match the number of docs in index.");
  }
}

}  // namespace kestrin::search
