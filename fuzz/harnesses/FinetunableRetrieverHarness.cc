// Finetunable retrievers unpickled from the older single-tree layout.

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "search/FinetunableRetriever.h"

namespace kestrin::fuzz {
namespace {

// Takes one loaded retriever through querying, ranking, finetuning and removal, so each call meets
// whatever state the earlier ones left.
void fuzzFinetunableRetriever(std::string_view bytes) {
  auto stream = streamOf(bytes);
  auto retriever = search::FinetunableRetriever::loadFromStream(stream);
  retriever->query("fuzzing reads every byte", 5, /* parallelize= */ false);
  retriever->rankBatch({"every byte", "twice"}, {{1, 2}, {3}}, 5);
  // Id lists come first here, unlike in rankBatch: {1} pairs with "fuzzing", {2, 3} with "every
  // byte".
  retriever->finetune({{1}, {2, 3}}, {"fuzzing", "every byte"});
  retriever->remove({2});
}

const Registration kTarget("finetunable_retriever", fuzzFinetunableRetriever);

}  // namespace
}  // namespace kestrin::fuzz
