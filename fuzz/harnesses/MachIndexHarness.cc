// MACH index files and trees.

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "dataset/mach/MachIndex.h"

namespace kestrin::fuzz {
namespace {

using dataset::mach::MachIndex;

// Loads an index from either form, writes it back as a tree whichever form it came in, and decodes
// one row.
void fuzzMachIndex(std::string_view bytes) {
  std::shared_ptr<MachIndex> index = isTreeForm(bytes)
                                         ? MachIndex::fromArchive(*treeOf(bodyOf(bytes)))
                                         : readBinary<MachIndex>(bodyOf(bytes));
  if (!index) {
    return;
  }
  writeTree(index->toArchive());
  // The row's only active entry is bucket 0, which exists only when there is at least one bucket.
  if (index->numBuckets() > 0) {
    VornVector row = VornVector::makeSparseVector({0}, {1.0F});
    index->decode(row, 5, 1);
  }
}

const Registration kTarget("mach_index", fuzzMachIndex);

}  // namespace
}  // namespace kestrin::fuzz
