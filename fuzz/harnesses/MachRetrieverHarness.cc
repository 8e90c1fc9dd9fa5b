// MACH retriever archive trees, as a saved retriever file holds them: each
// retriever that loads trains on a tiny batch, searches, ranks, forgets an
// id and saves.

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "dataset/mach/MachIndex.h"
#include "mach/MachRetriever.h"

namespace kestrin::fuzz {
namespace {

data::ColumnMap queries(const mach::MachRetriever& retriever) {
  return data::ColumnMap({{retriever.textColumn(), data::ValueColumn<std::string>::make(
                                                       {"fuzzing reads", "every byte twice"})}});
}

data::ColumnMapIteratorPtr documents(const mach::MachRetriever& retriever) {
  return std::make_shared<OneChunk>(data::ColumnMap(
      {{retriever.textColumn(),
        data::ValueColumn<std::string>::make({"fuzzing reads", "every byte twice"})},
       {retriever.idColumn(), data::ArrayColumn<uint32_t>::make({{1}, {4}}, 4294967295U)}}));
}

// Training gives the two documents' ids their buckets: a stored hash count
// may ask for gigabytes that the machine can hold, so that each run would
// take minutes.
bool boundedNewIds(const ar::Archive& tree, const mach::MachRetriever& retriever) {
  constexpr uint64_t kMaxInsertionBytes = uint64_t{64} << 20;
  if (!tree.get("state")->contains("mach_index")) {
    return true;
  }
  const auto& index = *retriever.index();
  return dataset::mach::MachIndex::checkedInsertionBytes(index.numBuckets(), 0, index.numHashes(),
                                                         2, "num_hashes") <= kMaxInsertionBytes;
}

void fuzzMachRetriever(std::string_view bytes) {
  // The retriever reads every transformation it holds from this tree, so the
  // tree shows their lengths without writing the whole model again.
  const ar::ArchivePtr tree = treeOf(bytes);
  const auto retriever = mach::MachRetriever::fromArchive(*tree);
  if (!boundedHistories(*tree) || !boundedNewIds(*tree, *retriever)) {
    return;
  }
  mach::TrainOptions options;
  options.batch_size = 2;
  options.verbose = false;
  retriever->train(documents(*retriever), 0.01F, 1, {}, {}, options);
  retriever->search(queries(*retriever), 3, false);
  retriever->rank(queries(*retriever), {{1, 2}, {3}}, 2, true);
  retriever->erase({1});
  writeTree(retriever->toArchive(true));
}

const Registration kTarget("mach_retriever", fuzzMachRetriever);

}  // namespace
}  // namespace kestrin::fuzz
