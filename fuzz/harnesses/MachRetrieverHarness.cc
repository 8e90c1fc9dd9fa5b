// MACH retriever archive trees, as a saved retriever file holds them.

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "data/columns/ValueColumn.h"
#include "mach/MachRetriever.h"

namespace kestrin::fuzz {
namespace {

data::ColumnMap queries(const mach::MachRetriever& retriever) {
  return data::ColumnMap({{retriever.textColumn(), data::ValueColumn<std::string>::make(
                                                       {"fuzzing reads", "every byte twice"})}});
}

void fuzzMachRetriever(std::string_view bytes) {
  const auto retriever = mach::MachRetriever::fromArchive(*treeOf(bytes));
  writeTree(retriever->toArchive(true));
  retriever->search(queries(*retriever), 3, false);
  retriever->rank(queries(*retriever), {{1, 2}, {3}}, 2, true);
  retriever->erase({1});
}

const Registration kTarget("mach_retriever", fuzzMachRetriever);

}  // namespace
}  // namespace kestrin::fuzz
