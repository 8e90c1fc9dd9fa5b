// Document search index files. What loads is saved again, queried and
// extended by one document.

#include <sstream>
#include <vector>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "search/doc_search/DocSearch.h"

namespace kestrin::fuzz {
namespace {

// A file may declare any dimension; embeddings of it are made only up to
// this width.
constexpr uint32_t kMaxQueriedDim = 1 << 12;

// A few bytes of hash function may declare 2^30 buckets per table, and every
// new document's table holds an offset per bucket; the harness adds one only
// below this size.
constexpr uint64_t kMaxTableEntries = 1 << 20;

bool smallTables(const search::DocSearch& index) {
  const auto& hash_fn = index.sketches().hashFunction();
  return uint64_t(hash_fn.numTables()) * (uint64_t(hash_fn.range()) + 1) <= kMaxTableEntries;
}

void fuzzDocSearch(std::string_view bytes) {
  auto stream = streamOf(bytes);
  auto index = search::DocSearch::loadFromStream(stream);
  std::ostringstream output;
  index->saveToStream(output);
  if (index->denseDim() > kMaxQueriedDim) {
    return;
  }
  VornBatch embeddings({VornVector::makeDenseVector(std::vector<float>(index->denseDim(), 0.5F))});
  index->query(embeddings, index->getNearestCentroids(embeddings, index->nprobeQuery()), 3, 10);
  if (smallTables(*index)) {
    index->add_doc(embeddings, index->getNearestCentroids(embeddings, 1), "fuzz", "text");
    index->query(embeddings, {0}, 1, 1);
  }
}

const Registration kTarget("doc_search", fuzzDocSearch);

}  // namespace
}  // namespace kestrin::fuzz
