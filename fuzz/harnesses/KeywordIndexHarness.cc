// In-memory keyword indexes: the archive tree and the older binary stream.

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "search/InvertedIndex.h"

namespace kestrin::fuzz {
namespace {

void fuzzKeywordIndex(std::string_view bytes) {
  std::shared_ptr<search::InvertedIndex> index;
  if (isTreeForm(bytes)) {
    index = search::InvertedIndex::fromArchive(*treeOf(bodyOf(bytes)));
  } else {
    auto stream = streamOf(bodyOf(bytes));
    index = search::InvertedIndex::loadLegacyFromStream(stream);
  }
  if (!index) {
    return;
  }
  writeTree(index->toArchive());
  index->query("fuzzing reads every byte", 5, /* parallelize= */ false);
}

const Registration kTarget("keyword_index", fuzzKeywordIndex);

}  // namespace
}  // namespace kestrin::fuzz
