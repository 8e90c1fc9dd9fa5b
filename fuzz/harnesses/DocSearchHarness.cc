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
  index->add_doc(embeddings, index->getNearestCentroids(embeddings, 1), "fuzz", "text");
  index->query(embeddings, {0}, 1, 1);
}

const Registration kTarget("doc_search", fuzzDocSearch);

}  // namespace
}  // namespace kestrin::fuzz
